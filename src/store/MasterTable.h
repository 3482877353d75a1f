#pragma once
// A master table: produced outside the server and only read by it. A file
// that is absent is not made: the table stays closed and every lookup on
// it finds nothing.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xbase/GuardedTable.h"

class TMasterTable : public TGuardedTable {
 public:
  static constexpr const char* kMastersDir = "\\zelvane\\masters\\";

  TMasterTable();
  // The line the owners log after opening: "%s %d" of the full .dbf path
  // and the record count.
  std::string OpenedLine();

 protected:
  // OpenTable when the .dbf exists; otherwise the operator message and a
  // log line, and -1.
  int OpenMasterTable(const std::string& name, const std::vector<TFieldDef>& fields,
                      const std::vector<TTagDef>& tags);
  // Selects the tag and seeks the number on it; whether a record holds it.
  static bool SeekNumberOn(TCbTable& t, const char* tag, int32_t number);
  // Each record whose `field` holds the number, in tag order, until `take`
  // returns true; whether one did.
  static bool FirstOfNumberOn(TCbTable& t, const char* tag, const TCbField& field, int32_t number,
                              const std::function<bool()>& take);

 private:
  std::string tried_;  // the .dbf the last open looked for
};

// Deletes an index file of the masters directory (any letter case).
void DeleteMasterIndex(const std::string& file_name);
