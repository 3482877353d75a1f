#include "store/FOMasters.h"

namespace {

template <typename Table>
void OpenRebuilt(Table& table, const char* index_file, TFrameMemo* log) {
  table.SetLog(log);
  table.SetPath(TMasterTable::kMastersDir);
  table.SetAccessMode(3);
  TTableBase::InitEngine();
  DeleteMasterIndex(index_file);
  if (table.Open() == 0) {
    table.Reindex();
    table.SelectTokenTag();
  }
  if (log) log->AddStamped(table.OpenedLine());
}

}  // namespace

void OpenFOMasters(TFutScripsTable& fut, TOptScripsTable& opt, TFrameMemo* log) {
  OpenRebuilt(fut, "Future.cdx", log);
  OpenRebuilt(opt, "Option.cdx", log);
}

int32_t FOScripForToken(TFutScripsTable& fut, TOptScripsTable& opt, int32_t token) {
  TFutScrip f;
  if (fut.FindByToken(token, f)) return f.ScripNo;
  TOptScrip o;
  if (opt.FindByToken(token, o)) return o.ScripNo;
  return 0;
}

int32_t FOMarketLot(TFutScripsTable& fut, TOptScripsTable& opt, int32_t scrip_no) {
  TFutScrip f;
  if (fut.FindByScripNo(scrip_no, f)) return f.MarketLot;
  TOptScrip o;
  if (opt.FindByScripNo(scrip_no, o)) return o.MarketLot;
  return 1;
}
