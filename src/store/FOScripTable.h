#pragma once
// What the futures and options masters share: a row is found by exchange
// token (stored reversed, on the token tag) or by scrip number, and a miss
// leaves a cleared row that carries what was sought.
#include <cstdint>
#include <functional>
#include <string>

#include "store/MasterTable.h"

template <class Row>
class TFOScripTable : public TMasterTable {
 public:
  static constexpr const char* kTokenTag = "TAGINSTID";

  void SelectTokenTag();
  // Found: the record; not found: a cleared record carrying what was sought.
  bool FindByToken(int32_t token, Row& scrip);
  // The first row of the token whose series `accept` takes: tokens of
  // different segments may be equal.
  bool FindByToken(int32_t token, Row& scrip, const std::function<bool(const std::string&)>& accept);
  bool FindByScripNo(int32_t scrip_no, Row& scrip);

 protected:
  // The row under the table's cursor.
  virtual Row Current() = 0;

  TCbField* inst_id_ = nullptr;  // the reversed token
};
