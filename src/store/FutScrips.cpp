#include "store/FutScrips.h"

#include "store/ScripForms.h"

TFutScripsTable::TFutScripsTable() { SetDefaultName("FUTURE"); }

const std::vector<TFieldDef>& TFutScripsTable::FieldDefs() {
  static const std::vector<TFieldDef> defs = {
      {"SCRIPNO", 'I', 4}, {"EXCH", 'C', 3},      {"SERIES", 'C', 6},    {"SYMBOL", 'C', 10},
      {"EXPIRYDATE", 'I', 4}, {"MLOT", 'I', 4},   {"BASESCRIP", 'I', 4}, {"CONTID", 'I', 4},
      {"INSTID", 'I', 4},  {"FLAGACTIVE", 'L', 1},
  };
  return defs;
}

const std::vector<TTagDef>& TFutScripsTable::TagDefs() {
  static const std::vector<TTagDef> defs = {{"SCRIPNO", "SCRIPNO"},
                                            {"BASESCRIP", "BASESCRIP"},
                                            {"SYMEXPIRY", "STR(EXPIRYDATE,5) + SYMBOL"},
                                            {kTokenTag, "INSTID"}};
  return defs;
}

int TFutScripsTable::Open() {
  if (OpenMasterTable("FUTURE", FieldDefs(), TagDefs()) != 0) return -1;
  if (!LookUp({{&scrip_no_, "SCRIPNO"},
               {&exch_, "EXCH"},
               {&series_, "SERIES"},
               {&symbol_, "SYMBOL"},
               {&expiry_, "EXPIRYDATE"},
               {&lot_, "MLOT"},
               {&base_, "BASESCRIP"},
               {&cont_id_, "CONTID"},
               {&inst_id_, "INSTID"},
               {&active_, "FLAGACTIVE"}})) {
    CloseTable();
    return -1;
  }
  return 0;
}

TFutScrip TFutScripsTable::Current() {
  TFutScrip s;
  s.ScripNo = scrip_no_->AsInt();
  s.Exch = ReadText(*exch_, 3);
  s.Series = ReadText(*series_, 6);
  s.Symbol = ReadInvertedText(*symbol_, 10);
  s.Expiry = ExpiryFromDayNumber(expiry_->AsInt());
  s.MarketLot = lot_->AsInt();
  s.BaseScrip = base_->AsInt();
  s.ContId = cont_id_->AsInt();
  s.Token = ReverseToken(inst_id_->AsInt());
  s.Active = active_->Str() == "T";
  return s;
}
