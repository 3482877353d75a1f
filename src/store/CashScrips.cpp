#include "store/CashScrips.h"

#include <fmt/printf.h>

#include "store/ScripForms.h"

namespace {
constexpr const char* kTokenTag = "TAGINSTID";
}

TCashScripsTable::TCashScripsTable() { SetDefaultName("Cash"); }

const std::vector<TFieldDef>& TCashScripsTable::FieldDefs() {
  static const std::vector<TFieldDef> defs = {
      {"SCRIPNO", 'I', 4},   {"EXCH", 'C', 3},      {"SERIES", 'C', 2},
      {"SYMBOL", 'C', 10},   {"SHORTNAME", 'C', 12}, {"COMPANYNO", 'I', 4},
      {"INSTID", 'I', 4},    {"FlagFO", 'L', 1},    {"FLAGACTIVE", 'L', 1},
  };
  return defs;
}

const std::vector<TTagDef>& TCashScripsTable::TagDefs() {
  static const std::vector<TTagDef> defs = {
      {"SCRIPNO", "SCRIPNO"}, {"TAGSymbol", "EXCH+SYMBOL"}, {kTokenTag, "INSTID"}};
  return defs;
}

int TCashScripsTable::Open(const std::string& name) {
  if (OpenMasterTable(name, FieldDefs(), TagDefs()) != 0) return -1;
  if (!LookUp({{&scrip_no_, "SCRIPNO"},
               {&exch_, "EXCH"},
               {&series_, "SERIES"},
               {&symbol_, "SYMBOL"},
               {&short_name_, "SHORTNAME"},
               {&company_no_, "COMPANYNO"},
               {&inst_id_, "INSTID"},
               {&flag_fo_, "FlagFO"},
               {&flag_active_, "FLAGACTIVE"}}) ||
      !Data()->SelectTag("SCRIPNO")) {
    LogError(name + ": the table lacks its fields or tags");
    CloseTable();
    return -1;
  }
  return 0;
}

void TCashScripsTable::SelectTokenTag() {
  Guarded("SelectTokenTag", false, [](TCbTable& t) { return t.SelectTag(kTokenTag); });
}

TCashScrip TCashScripsTable::Current() {
  TCashScrip s;
  s.ScripNo = scrip_no_->AsInt();
  s.Exch = ReadText(*exch_, 3);
  s.Series = ReadText(*series_, 2);
  s.Symbol = ReadInvertedText(*symbol_, 10);
  s.ShortName = ReadInvertedText(*short_name_, 12);
  s.CompanyNo = company_no_->AsInt();
  const int32_t stored = inst_id_->AsInt();
  // BSE scrips carry their scrip code as the symbol.
  s.Token = s.Exch == "BSE" && stored == 0 ? DecimalOrZero(s.Symbol) : ReverseToken(stored);
  s.FlagFO = flag_fo_->AsLogical();
  s.Active = flag_active_->AsLogical();
  return s;
}

bool TCashScripsTable::FindByToken(int32_t token, TCashScrip& scrip) {
  scrip = TCashScrip{};
  scrip.Token = token;
  return Guarded("FindByToken", false, [&](TCbTable& t) {
    if (!SeekNumberOn(t, kTokenTag, ReverseToken(token))) return false;
    scrip = Current();
    return true;
  });
}

int32_t TCashScripsTable::FindBySymbol(const std::string& exch, const std::string& symbol, int32_t& token) {
  token = 0;
  return Guarded("FindBySymbol", 0, [&](TCbTable& t) {
    if (!t.SelectTag("TAGSymbol")) return 0;
    if (t.Seek(fmt::sprintf("%-3s%-10s", exch, SymbolKey(symbol))) != TSeekResult::Found) return 0;
    const TCashScrip s = Current();
    token = s.Token;
    return s.ScripNo;
  });
}

bool OpenCashMaster(TCashScripsTable& table, TFrameMemo* log) {
  table.SetLog(log);
  table.SetPath(TMasterTable::kMastersDir);
  table.SetAccessMode(3);
  TTableBase::InitEngine();
  DeleteMasterIndex("Cash.cdx");
  const bool opened = table.Open("Cash") == 0;
  if (opened) {
    table.Reindex();
    table.SelectTokenTag();
  }
  if (log) log->AddStamped(table.OpenedLine());
  return opened;
}
