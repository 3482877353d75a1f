#include "store/OptScrips.h"

#include "store/ScripForms.h"

TOptScripsTable::TOptScripsTable() { SetDefaultName("OPTION"); }

const std::vector<TFieldDef>& TOptScripsTable::FieldDefs() {
  static const std::vector<TFieldDef> defs = {
      {"SCRIPNO", 'I', 4},    {"EXCH", 'C', 3},    {"SERIES", 'C', 6},    {"SYMBOL", 'C', 10},
      {"OPTTYPE", 'C', 2},    {"STRIKEP", 'F', 10, 2}, {"EXPIRYDATE", 'I', 4}, {"MLOT", 'I', 4},
      {"STEP", 'I', 4},       {"BASESCRIP", 'I', 4}, {"INSTID", 'I', 4},    {"FLAGACTIVE", 'L', 1},
  };
  return defs;
}

const std::vector<TTagDef>& TOptScripsTable::TagDefs() {
  static const std::vector<TTagDef> defs = {
      {"SCRIPNO", "SCRIPNO"},
      {"BASESCRIP", "BASESCRIP"},
      {"CONTRACT", "STR(EXPIRYDATE,5) + OPTTYPE + str(StrikeP,8,2) + SYMBOL "},
      {kTokenTag, "INSTID"}};
  return defs;
}

int TOptScripsTable::Open() {
  if (OpenMasterTable("OPTION", FieldDefs(), TagDefs()) != 0) return -1;
  if (!LookUp({{&scrip_no_, "scripno"},
               {&exch_, "EXCH"},
               {&series_, "SERIES"},
               {&symbol_, "SYMBOL"},
               {&opt_type_, "OPTTYPE"},
               {&strike_, "STRIKEP"},
               {&expiry_, "EXPIRYDATE"},
               {&lot_, "MLOT"},
               {&step_, "STEP"},
               {&base_, "BASESCRIP"},
               {&inst_id_, "INSTID"},
               {&active_, "FLAGACTIVE"}})) {
    CloseTable();
    return -1;
  }
  return 0;
}

TOptScrip TOptScripsTable::Current() {
  TOptScrip s;
  s.ScripNo = scrip_no_->AsInt();
  s.Exch = ReadText(*exch_, 3);
  s.Series = ReadText(*series_, 6);
  s.Symbol = ReadInvertedText(*symbol_, 10);
  s.OptType = ReadText(*opt_type_, 2);
  s.StrikePrice = static_cast<float>(strike_->AsDouble());
  s.Expiry = ExpiryFromDayNumber(expiry_->AsInt());
  s.MarketLot = lot_->AsInt();
  s.Step = step_->AsInt();
  s.BaseScrip = base_->AsInt();
  s.Token = ReverseToken(inst_id_->AsInt());
  s.Active = active_->Str() == "T";
  return s;
}
