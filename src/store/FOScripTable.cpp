#include "store/FOScripTable.h"

#include "store/FutScrips.h"
#include "store/OptScrips.h"
#include "store/ScripForms.h"

template <class Row>
void TFOScripTable<Row>::SelectTokenTag() {
  Guarded("SelectTokenTag", false, [](TCbTable& t) { return t.SelectTag(kTokenTag); });
}

template <class Row>
bool TFOScripTable<Row>::FindByToken(int32_t token, Row& scrip) {
  scrip = Row{};
  scrip.Token = token;
  return Guarded("FindByToken", false, [&](TCbTable& t) {
    if (!SeekNumberOn(t, kTokenTag, ReverseToken(token))) return false;
    scrip = Current();
    return true;
  });
}

template <class Row>
bool TFOScripTable<Row>::FindByToken(int32_t token, Row& scrip,
                                     const std::function<bool(const std::string&)>& accept) {
  scrip = Row{};
  scrip.Token = token;
  return Guarded("FindByToken", false, [&](TCbTable& t) {
    return FirstOfNumberOn(t, kTokenTag, *inst_id_, ReverseToken(token), [&] {
      const Row row = Current();
      if (!accept(row.Series)) return false;
      scrip = row;
      return true;
    });
  });
}

template <class Row>
bool TFOScripTable<Row>::FindByScripNo(int32_t scrip_no, Row& scrip) {
  scrip = Row{};
  scrip.ScripNo = scrip_no;
  return Guarded("FindByScripNo", false, [&](TCbTable& t) {
    if (!SeekNumberOn(t, "SCRIPNO", scrip_no)) return false;
    scrip = Current();
    return true;
  });
}

template class TFOScripTable<TFutScrip>;
template class TFOScripTable<TOptScrip>;
