#include "support/UtilsRegistry.h"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "support/UtilsDir.h"

namespace {

std::string g_file;

// One open store for the length of one operation.
class Store {
 public:
  Store() {
    const std::string path = SettingsFile();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      Fail("cannot open settings store " + path);
    sqlite3_busy_timeout(db_, 2000);
    Exec(
        "CREATE TABLE IF NOT EXISTS integer_values(name TEXT PRIMARY KEY COLLATE NOCASE, value TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS string_values(name TEXT PRIMARY KEY COLLATE NOCASE, value TEXT NOT NULL);");
  }
  ~Store() { sqlite3_close(db_); }

  std::optional<std::string> Get(const char* table, const std::string& name) {
    sqlite3_stmt* st = Prepare(std::string("SELECT value FROM ") + table + " WHERE name = ?1");
    sqlite3_bind_text(st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    std::optional<std::string> out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out = std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read settings store " + SettingsFile());
    return out;
  }

  void Put(const char* table, const std::string& name, const std::string& value) {
    // The name keeps the case it was first written with.
    sqlite3_stmt* st = Prepare(std::string("INSERT INTO ") + table +
                               "(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    sqlite3_bind_text(st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) Fail("cannot write settings store " + SettingsFile());
  }

  std::vector<std::pair<std::string, std::string>> List(const char* table) {
    sqlite3_stmt* st = Prepare(std::string("SELECT name, value FROM ") + table + " ORDER BY name COLLATE NOCASE");
    std::vector<std::pair<std::string, std::string>> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto column = [st](int i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        return std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
      };
      out.emplace_back(column(0), column(1));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) Fail("cannot read settings store " + SettingsFile());
    return out;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    std::string msg = what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    throw SettingsError(msg);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot use settings store " + SettingsFile());
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Fail("cannot query settings store " + SettingsFile());
    return st;
  }

  sqlite3* db_ = nullptr;
};

}  // namespace

void SetSettingsFile(const std::string& path) { g_file = path; }

std::string SettingsFile() { return g_file.empty() ? DataRoot() + "/settings.sqlite" : g_file; }

void WriteSettingInteger(const std::string& name, int32_t value) {
  Store().Put("integer_values", name, std::to_string(value));
}

int32_t ReadSettingInteger(const std::string& name, int32_t default_value) {
  const auto text = Store().Get("integer_values", name);
  if (!text) return default_value;
  int32_t value = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  const auto [ptr, ec] = std::from_chars(b, e, value);
  if (ec != std::errc() || ptr != e || text->empty())
    throw SettingsError("setting \"" + name + "\" is not an integer: \"" + *text + "\"");
  return value;
}

void WriteSettingString(const std::string& name, const std::string& value) {
  Store().Put("string_values", name, value);
}

std::string ReadSettingString(const std::string& name, const std::string& default_value) {
  return Store().Get("string_values", name).value_or(default_value);
}

void CheckSettingsStore() { Store(); }

std::vector<SettingEntry> ListSettings() {
  Store store;
  std::vector<SettingEntry> out;
  for (auto& [name, value] : store.List("integer_values")) out.push_back({'I', name, value});
  for (auto& [name, value] : store.List("string_values")) out.push_back({'S', name, value});
  return out;
}

bool HasSettingInteger(const std::string& name) { return Store().Get("integer_values", name).has_value(); }

bool HasSettingString(const std::string& name) { return Store().Get("string_values", name).has_value(); }
