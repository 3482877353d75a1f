#pragma once
// Which scrip number an instrument of the feeds is. The data log keys a
// record by scrip number and kind, so two instruments under one number
// overwrite each other everywhere downstream: every lookup here answers 0
// (unknown) rather than a number another instrument already holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "support/DateTime.h"

struct TNSEIndexScrip {
  const char* name;
  int32_t scrip_no;
  int32_t field_token;  // the token of the index's field updates; 0 for none
};
// The NSE index name table, in the order names are compared.
const TNSEIndexScrip* NSEIndexScrips(size_t& count);
// The entry of an upper-cased, trimmed name; null when the name
// is not in the table, or when an earlier name already holds its number.
const TNSEIndexScrip* FindNSEIndex(const std::string& name);

// The scrip number of a BSE index summary's index code; 0 outside the table.
int32_t BseIndexScripNo(int32_t index_code);

// Index records with no scrip number: dropped, counted, and each name or
// code logged once a day.
class TUnknownIndexNote {
 public:
  // Counts one; true when `key` is new for the day of `when`.
  bool Note(const std::string& key, TDateTime when);
  uint64_t Count() const { return count_; }

 private:
  int64_t day_ = -1;
  std::set<std::string> seen_;
  uint64_t count_ = 0;
};
