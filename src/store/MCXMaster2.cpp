#include "store/MCXMaster2.h"

#include "store/ScripForms.h"

namespace {
constexpr const char* kTokenTag = "TAGTokenNo";
}

TMCXMaster2Table::TMCXMaster2Table() { SetDefaultName("MCXMASTERV4"); }

const std::vector<TFieldDef>& TMCXMaster2Table::FieldDefs() {
  static const std::vector<TFieldDef> defs = {
      {"TokenNo", 'I', 4}, {"Symbol", 'C', 19},    {"ExpiryDate", 'T', 8}, {"ScripNo", 'I', 4},
      {"Asset", 'C', 10},  {"SymblToken", 'I', 4}, {"QtyFactor", 'I', 4},
  };
  return defs;
}

const std::vector<TTagDef>& TMCXMaster2Table::TagDefs() {
  static const std::vector<TTagDef> defs = {{"TagTokenNo", "TokenNo"}, {"TagSymbolExp", "Symbol "}};
  return defs;
}

int TMCXMaster2Table::OpenMaster() {
  if (OpenMasterTable("MCXMASTERV4", FieldDefs(), TagDefs()) != 0) return -1;
  if (!LookUp({{&token_, "TokenNo"},
               {&symbol_, "Symbol"},
               {&expiry_, "ExpiryDate"},
               {&scrip_no_, "ScripNo"},
               {&asset_, "Asset"},
               {&symbol_token_, "SymblToken"},
               {&qty_factor_, "QtyFactor"}}) ||
      !Data()->SelectTag(kTokenTag)) {
    LogError("MCXMASTERV4: the table lacks its fields or tag");
    CloseTable();
    return -1;
  }
  return 0;
}

TMCXMasterRecord TMCXMaster2Table::FindToken(int32_t token) {
  return Guarded("FindToken", TMCXMasterRecord{}, [&](TCbTable& t) {
    TMCXMasterRecord r;
    if (t.SeekNumber(token) != TSeekResult::Found) return r;
    r.Token = token_->AsInt();
    r.Symbol = ReadText(*symbol_, 10);
    r.Expiry = ReadDateTimeField(*expiry_);
    r.ScripNo = scrip_no_->AsInt();
    r.Asset = ReadText(*asset_, 10);
    r.SymbolToken = symbol_token_->AsInt();
    r.QtyFactor = qty_factor_->AsInt();
    return r;
  });
}

bool OpenMCXMaster(TMCXMaster2Table& table, TFrameMemo* log) {
  table.SetLog(log);
  table.SetPath(TMasterTable::kMastersDir);
  table.SetAccessMode(0);
  TTableBase::InitEngine();
  const bool opened = table.OpenMaster() == 0;
  if (opened) {
    try {
      if (table.Data()->SelectTag(kTokenTag)) table.Data()->Top();
    } catch (const std::exception& e) {
      if (log) log->AddStamped(std::string("MCXMASTERV4: ") + e.what());
    }
  }
  if (log) log->AddStamped(table.OpenedLine());
  return opened;
}
