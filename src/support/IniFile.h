#pragma once
// INI files: string values in named sections. Only the feed connections keep
// their server lists here; the files lie in the data root, named after the
// program ("tickora.ini", and the optional override "tickora2.ini").
#include <map>
#include <string>
#include <utility>
#include <vector>

class TIniFile {
 public:
  explicit TIniFile(std::string path);

  // Values are trimmed of leading and trailing blanks.
  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  bool HasKey(const std::string& section, const std::string& key) const;
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Writes the file back; throws with the path when it cannot.
  void UpdateFile() const;
  const std::string& Path() const { return path_; }

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
  };
  Section* FindSection(const std::string& name);
  const Section* FindSection(const std::string& name) const;

  std::string path_;
  std::vector<Section> sections_;
};

std::string IniFilePath();          // <root>/tickora.ini
std::string OverrideIniFilePath();  // <root>/tickora2.ini

// Reads the keys of a section with their defaults, trims them, writes the
// trimmed values back (so the file holds every key after the first start),
// then lets the override file, when it exists, replace the keys it names.
std::map<std::string, std::string> ReadIniSection(const std::string& section,
                                                  const std::vector<std::pair<std::string, std::string>>& defaults);
