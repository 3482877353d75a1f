#include "support/IniFile.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/Component.h"
#include "support/UtilsDir.h"

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_);
  std::string line;
  Section* current = nullptr;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      const std::string name = t.substr(1, t.size() - 2);
      current = FindSection(name);
      if (!current) {
        sections_.push_back({name, {}});
        current = &sections_.back();
      }
      continue;
    }
    const auto eq = t.find('=');
    if (!current || eq == std::string::npos) continue;
    current->values.emplace_back(Trim(t.substr(0, eq)), t.substr(eq + 1));
  }
}

TIniFile::Section* TIniFile::FindSection(const std::string& name) {
  for (auto& s : sections_)
    if (SameText(s.name, name)) return &s;
  return nullptr;
}

const TIniFile::Section* TIniFile::FindSection(const std::string& name) const {
  return const_cast<TIniFile*>(this)->FindSection(name);
}

bool TIniFile::HasKey(const std::string& section, const std::string& key) const {
  if (const Section* s = FindSection(section))
    for (const auto& [k, v] : s->values)
      if (SameText(k, key)) return true;
  return false;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
  if (const Section* s = FindSection(section))
    for (const auto& [k, v] : s->values)
      if (SameText(k, key)) return Trim(v);
  return Trim(def);
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  Section* s = FindSection(section);
  if (!s) {
    sections_.push_back({section, {}});
    s = &sections_.back();
  }
  for (auto& [k, v] : s->values)
    if (SameText(k, key)) {
      v = value;
      return;
    }
  s->values.emplace_back(key, value);
}

void TIniFile::UpdateFile() const {
  // Written beside and renamed over, so a failed write never truncates the list.
  const std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& s : sections_) {
      out << '[' << s.name << "]\n";
      for (const auto& [k, v] : s.values) out << k << '=' << v << '\n';
      out << '\n';
    }
    out.flush();
    if (!out) {
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + path_);
    }
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot write " + path_);
  }
}

std::string IniFilePath() { return ExecutableDirectory() + "/tickora.ini"; }
std::string OverrideIniFilePath() { return ExecutableDirectory() + "/tickora2.ini"; }

std::map<std::string, std::string> ReadIniSection(const std::string& section,
                                                  const std::vector<std::pair<std::string, std::string>>& defaults) {
  std::map<std::string, std::string> out;
  TIniFile ini(IniFilePath());
  for (const auto& [key, def] : defaults) {
    out[key] = ini.ReadString(section, key, def);
    ini.WriteString(section, key, out[key]);
  }
  ini.UpdateFile();
  if (::access(OverrideIniFilePath().c_str(), F_OK) == 0) {
    const TIniFile over(OverrideIniFilePath());
    for (const auto& [key, def] : defaults)
      if (over.HasKey(section, key)) out[key] = over.ReadString(section, key, def);
  }
  return out;
}
