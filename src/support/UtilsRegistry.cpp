#include "support/UtilsRegistry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "support/UtilsDir.h"

namespace {

std::string g_file;

// The store stays open with its statements prepared, in WAL mode without a
// sync per write: a write costs microseconds, is seen by the next read here
// and by other processes, and survives the process being killed. It is
// opened again when the settings file changes (another data root, or the
// file was removed) and in a forked child.
class Store {
 public:
  explicit Store(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      Fail("cannot open settings store " + path);
    sqlite3_busy_timeout(db_, 2000);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    Exec(
        "CREATE TABLE IF NOT EXISTS integer_values(name TEXT PRIMARY KEY COLLATE NOCASE, value TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS string_values(name TEXT PRIMARY KEY COLLATE NOCASE, value TEXT NOT NULL);");
    for (int t = 0; t < 2; ++t) {
      const std::string table = t == 0 ? "integer_values" : "string_values";
      get_[t] = Prepare("SELECT value FROM " + table + " WHERE name = ?1");
      // The name keeps the case it was first written with.
      put_[t] = Prepare("INSERT INTO " + table +
                        "(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) identity_ = {st.st_dev, st.st_ino};
  }
  ~Store() {
    if (owner_ != ::getpid()) return;  // a forked child leaves its parent's connection alone
    for (sqlite3_stmt* st : {get_[0], get_[1], put_[0], put_[1]}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  // Still the settings file this process should use.
  bool Current(const std::string& path) const {
    if (owner_ != ::getpid() || path != path_) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && std::pair(st.st_dev, st.st_ino) == identity_;
  }

  std::optional<std::string> Get(int table, const std::string& name) {
    sqlite3_stmt* st = get_[table];
    sqlite3_bind_text(st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    std::optional<std::string> out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out = std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read settings store " + path_);
    return out;
  }

  void Put(int table, const std::string& name, const std::string& value) {
    sqlite3_stmt* st = put_[table];
    sqlite3_bind_text(st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) Fail("cannot write settings store " + path_);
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
    if (rc != SQLITE_DONE) Fail("cannot read settings store " + path_);
    return out;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) {
    std::string msg = what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    throw SettingsError(msg);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot use settings store " + path_);
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Fail("cannot query settings store " + path_);
    return st;
  }

  std::string path_;
  pid_t owner_ = ::getpid();
  std::pair<dev_t, ino_t> identity_{};
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_[2] = {nullptr, nullptr};
  sqlite3_stmt* put_[2] = {nullptr, nullptr};
};

constexpr int kIntegers = 0;
constexpr int kStrings = 1;

Store& OpenStore() {
  static std::unique_ptr<Store> store;
  const std::string path = SettingsFile();
  if (!store || !store->Current(path)) store = std::make_unique<Store>(path);
  return *store;
}

}  // namespace

void SetSettingsFile(const std::string& path) { g_file = path; }

std::string SettingsFile() { return g_file.empty() ? DataRoot() + "/settings.sqlite" : g_file; }

void WriteSettingInteger(const std::string& name, int32_t value) {
  char text[16];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  OpenStore().Put(kIntegers, name, std::string(text, end));
}

int32_t ReadSettingInteger(const std::string& name, int32_t default_value) {
  const auto text = OpenStore().Get(kIntegers, name);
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
  OpenStore().Put(kStrings, name, value);
}

std::string ReadSettingString(const std::string& name, const std::string& default_value) {
  return OpenStore().Get(kStrings, name).value_or(default_value);
}

void CheckSettingsStore() { OpenStore(); }

std::vector<SettingEntry> ListSettings() {
  Store& store = OpenStore();
  std::vector<SettingEntry> out;
  for (auto& [name, value] : store.List("integer_values")) out.push_back({'I', name, value});
  for (auto& [name, value] : store.List("string_values")) out.push_back({'S', name, value});
  return out;
}

bool HasSettingInteger(const std::string& name) { return OpenStore().Get(kIntegers, name).has_value(); }

bool HasSettingString(const std::string& name) { return OpenStore().Get(kStrings, name).has_value(); }
