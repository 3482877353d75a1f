#include "store/MasterWriter.h"

#include <unistd.h>

#include "store/ScripForms.h"
#include "support/UtilsDir.h"

bool WriteMasterTable(const std::string& directory, const std::string& name, const std::vector<TFieldDef>& fields,
                      const std::vector<TTagDef>& tags, const std::function<void(TCbTable&)>& fill,
                      std::string* error) {
  const std::string dbf = MapPath(directory + name + ".dbf");
  const std::string cdx = MapPath(directory + name + ".cdx");
  ::unlink(dbf.c_str());
  ::unlink(cdx.c_str());
  if (!TCbTable::CreateFile(dbf, fields, error)) return false;
  try {
    auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, error);
    if (!t) return false;
    fill(*t);
    return t->CreateIndex(cdx, tags, error);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void AppendCashScrip(TCbTable& t, const TCashScrip& s) {
  t.AppendBlank();
  t.Field("SCRIPNO")->AssignInt(s.ScripNo);
  t.Field("EXCH")->AssignBytes(s.Exch);
  t.Field("SERIES")->AssignBytes(s.Series);
  t.Field("SYMBOL")->AssignBytes(InvertText(s.Symbol));
  t.Field("SHORTNAME")->AssignBytes(InvertText(s.ShortName));
  t.Field("COMPANYNO")->AssignInt(s.CompanyNo);
  t.Field("INSTID")->AssignInt(ReverseToken(s.Token));
  t.Field("FlagFO")->AssignLogical(s.FlagFO);
  t.Field("FLAGACTIVE")->AssignLogical(s.Active);
  t.Append();
}

void AppendFutScrip(TCbTable& t, const TFutScrip& s) {
  t.AppendBlank();
  t.Field("SCRIPNO")->AssignInt(s.ScripNo);
  t.Field("EXCH")->AssignBytes(s.Exch);
  t.Field("SERIES")->AssignBytes(s.Series);
  t.Field("SYMBOL")->AssignBytes(InvertText(s.Symbol));
  t.Field("EXPIRYDATE")->AssignInt(DayNumberFromExpiry(s.Expiry));
  t.Field("MLOT")->AssignInt(s.MarketLot);
  t.Field("BASESCRIP")->AssignInt(s.BaseScrip);
  t.Field("CONTID")->AssignInt(s.ContId);
  t.Field("INSTID")->AssignInt(ReverseToken(s.Token));
  t.Field("FLAGACTIVE")->AssignLogical(s.Active);
  t.Append();
}

void AppendOptScrip(TCbTable& t, const TOptScrip& s) {
  t.AppendBlank();
  t.Field("SCRIPNO")->AssignInt(s.ScripNo);
  t.Field("EXCH")->AssignBytes(s.Exch);
  t.Field("SERIES")->AssignBytes(s.Series);
  t.Field("SYMBOL")->AssignBytes(InvertText(s.Symbol));
  t.Field("OPTTYPE")->AssignBytes(s.OptType);
  t.Field("STRIKEP")->AssignDouble(s.StrikePrice);
  t.Field("EXPIRYDATE")->AssignInt(DayNumberFromExpiry(s.Expiry));
  t.Field("MLOT")->AssignInt(s.MarketLot);
  t.Field("STEP")->AssignInt(s.Step);
  t.Field("BASESCRIP")->AssignInt(s.BaseScrip);
  t.Field("INSTID")->AssignInt(ReverseToken(s.Token));
  t.Field("FLAGACTIVE")->AssignLogical(s.Active);
  t.Append();
}

void AppendMCXContract(TCbTable& t, const TMCXMasterRecord& r) {
  t.AppendBlank();
  t.Field("TokenNo")->AssignInt(r.Token);
  t.Field("Symbol")->AssignBytes(r.Symbol);
  t.Field("ExpiryDate")->AssignDateTime(r.Expiry);
  t.Field("ScripNo")->AssignInt(r.ScripNo);
  t.Field("Asset")->AssignBytes(r.Asset);
  t.Field("SymblToken")->AssignInt(r.SymbolToken);
  t.Field("QtyFactor")->AssignInt(r.QtyFactor);
  t.Append();
}
