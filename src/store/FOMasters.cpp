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

bool IsCurrencySeries(const std::string& series) {
  if (series.size() < 5) return false;
  const std::string kind = series.substr(3);
  return kind == "CUR" || kind.compare(0, 2, "IR") == 0;
}

int32_t FOScripForToken(TFutScripsTable& fut, TOptScripsTable& opt, int32_t token, TNseSegment segment) {
  const bool currency = segment == TNseSegment::kCurrency;
  const auto accept = [currency](const std::string& series) { return IsCurrencySeries(series) == currency; };
  TFutScrip f;
  if (fut.FindByToken(token, f, accept)) return f.ScripNo;
  TOptScrip o;
  if (opt.FindByToken(token, o, accept)) return o.ScripNo;
  return 0;
}

int32_t FOMarketLot(TFutScripsTable& fut, TOptScripsTable& opt, int32_t scrip_no) {
  TFutScrip f;
  if (fut.FindByScripNo(scrip_no, f)) return f.MarketLot;
  TOptScrip o;
  if (opt.FindByScripNo(scrip_no, o)) return o.MarketLot;
  return 1;
}
