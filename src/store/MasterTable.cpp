#include "store/MasterTable.h"

#include <unistd.h>

#include <fmt/printf.h>

#include "support/UtilsDir.h"

TMasterTable::TMasterTable() { SetPath(kMastersDir); }

std::string TMasterTable::OpenedLine() {
  return fmt::sprintf("%s %d", tried_, RecordCount());
}

int TMasterTable::OpenMasterTable(const std::string& name, const std::vector<TFieldDef>& fields,
                                  const std::vector<TTagDef>& tags) {
  tried_ = Directory() + name + ".dbf";
  if (!FileExists(tried_)) {
    CloseTable();
    const std::string path = MapPath(tried_);
    if (OperatorMessageSlot()) OperatorMessageSlot()("Error in Opening File " + path);
    LogError(name + ": master file missing: " + path);
    return -1;
  }
  if (OpenTable(name, fields, tags) == 0) return 0;
  LogError(name + ": master file cannot be opened: " + MapPath(tried_));
  return -1;
}

bool TMasterTable::SeekNumberOn(TCbTable& t, const char* tag, int32_t number) {
  if (!t.SelectTag(tag)) throw TTableError(std::string("no tag ") + tag + " in " + t.Path());
  return t.SeekNumber(number) == TSeekResult::Found;
}

bool TMasterTable::FirstOfNumberOn(TCbTable& t, const char* tag, const TCbField& field, int32_t number,
                                   const std::function<bool()>& take) {
  if (!SeekNumberOn(t, tag, number)) return false;
  for (bool ok = true; ok && !t.Eof() && field.AsInt() == number; ok = t.Skip(1))
    if (take()) return true;
  return false;
}

void DeleteMasterIndex(const std::string& file_name) {
  ::unlink(MapPath(std::string(TMasterTable::kMastersDir) + file_name).c_str());
}
