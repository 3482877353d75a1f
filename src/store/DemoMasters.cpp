#include "store/DemoMasters.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "store/ExchTokenList.h"
#include "store/MasterWriter.h"
#include "support/UtilsDir.h"

namespace demo {
namespace {

const char* const kFirstParts[20] = {"AR",  "BEL", "COR", "DAN", "EV",  "FIN", "GAL", "HEX", "IND", "JAY",
                                     "KIR", "LUM", "MAR", "NOV", "OR",  "PAR", "QUA", "RAV", "SOL", "TAR"};
const char* const kSecondParts[15] = {"TECH", "STEEL", "PHARMA", "BANK", "POWER", "CEM",  "AUTO", "CHEM",
                                      "TEX",  "INFRA", "FOODS",  "LOG",  "MET",   "OIL",  "ENER"};
static_assert(std::size(kFirstParts) * std::size(kSecondParts) == kCompanies);

struct Commodity {
  const char* symbol;
  double price;
  int32_t factor;
};
const Commodity kMcxCommodities[kCommodities] = {
    {"GOLD", 71500, 100},     {"SILVER", 88000, 30},     {"CRUDEOIL", 6500, 100}, {"NATURALGAS", 220, 1250},
    {"COPPER", 850, 2500},    {"ZINC", 260, 5000},       {"LEAD", 190, 5000},     {"NICKEL", 1600, 1500},
    {"ALUMINIUM", 235, 5000}, {"MENTHAOIL", 950, 360},
};
const Commodity kNcdexCommodities[kCommodities] = {
    {"SOYBEAN", 4600, 1},  {"CHANA", 6100, 1},    {"GUARSEED", 5400, 1}, {"GUARGUM", 10200, 1},
    {"CASTOR", 5900, 1},   {"JEERA", 28500, 1},   {"TURMERIC", 17200, 1}, {"COCUDAKL", 2800, 1},
    {"RMSEED", 5300, 1},   {"DHANIYA", 7400, 1},
};
const Commodity kCurrencies[kCurrencyPairs] = {
    {"USDINR", 83.25, 1}, {"EURINR", 90.10, 1}, {"GBPINR", 105.40, 1}, {"JPYINR", 55.30, 1}};

struct Underlying {
  std::string symbol;
  int32_t base_scrip;
  double price;
  int32_t lot;
  int32_t step;
  bool index;
};

std::string CompanySymbol(int32_t i) {
  return std::string(kFirstParts[i / 15]) + kSecondParts[i % 15];
}

// 50.00 .. 5000.00 rupees in steps of 0.05, spread over the companies.
double CompanyPrice(int32_t i) { return (5000 + (static_cast<int64_t>(i) * 7919 % 99000) * 5) / 100.0; }

int32_t StockLot(double price) { return std::max<int32_t>(25, static_cast<int32_t>(500000 / price) / 25 * 25); }

int32_t StrikeStep(double price) { return price < 250 ? 5 : price < 1000 ? 10 : price < 2500 ? 20 : 50; }

double RoundTo(double v, double step) { return std::round(v / step) * step; }

TDateTime LastThursday(int year, int month) {
  const int next_year = month == 12 ? year + 1 : year, next_month = month == 12 ? 1 : month + 1;
  TDateTime d = EncodeDateTime(next_year, next_month, 1) - 1;
  // Day 0 (1899-12-30) was a Saturday: Thursday is 5 days on modulo 7.
  while ((static_cast<int64_t>(d) % 7 + 7) % 7 != 5) d -= 1;
  return d;
}

std::vector<TDateTime> Expiries(TDateTime today) {
  const DateParts p = DecodeDateTime(today);
  int y = p.year, m = p.month;
  if (LastThursday(y, m) < DateOf(today)) {
    if (++m > 12) m = 1, ++y;
  }
  std::vector<TDateTime> out;
  for (int i = 0; i < kExpiries; ++i) {
    out.push_back(LastThursday(y, m));
    if (++m > 12) m = 1, ++y;
  }
  return out;
}

std::string MonthCode(TDateTime d) {
  static const char* const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const DateParts p = DecodeDateTime(d);
  return FormatDateTime("dd", d) + months[p.month - 1] + FormatDateTime("yyyy", d);
}

Underlying Stock(int32_t i) {
  const double price = CompanyPrice(i);
  return {CompanySymbol(i), kNseCash.Scrip(i), price, StockLot(price), StrikeStep(price), false};
}

Underlying IndexUnderlying(int32_t which) {
  return which == 0 ? Underlying{"NIFTY", kNiftyScrip, 22500, 25, 50, true}
                    : Underlying{"BANKNIFTY", kBankNiftyScrip, 48500, 15, 100, true};
}

void AddCash(TMasterSet& set) {
  for (int32_t i = 0; i < kCompanies; ++i) {
    const std::string symbol = CompanySymbol(i);
    TCashScrip s;
    s.ScripNo = kNseCash.Scrip(i);
    s.Exch = "NSE";
    s.Series = "EQ";
    s.Symbol = symbol;
    s.ShortName = (symbol + " LTD").substr(0, 12);
    s.CompanyNo = i + 1;
    s.Token = kNseCash.Token(i);
    s.FlagFO = i < kFutureStocks;
    s.Active = true;
    set.cash.push_back(s);
    set.instruments.push_back({'N', s.Token, s.ScripNo, symbol, CompanyPrice(i), 1, 1});
  }
  for (int32_t i = 0; i < kCompanies; ++i) {
    TCashScrip s;
    s.ScripNo = kBseCash.Scrip(i);
    s.Exch = "BSE";
    s.Series = "A";
    s.Symbol = std::to_string(kBseCash.Token(i));
    s.ShortName = (CompanySymbol(i) + " LTD").substr(0, 12);
    s.CompanyNo = i + 1;
    s.Token = 0;  // BSE records carry their code as the symbol
    s.Active = true;
    set.cash.push_back(s);
    set.instruments.push_back({'B', kBseCash.Token(i), s.ScripNo, CompanySymbol(i), CompanyPrice(i), 1, 1});
  }
}

void AddFutures(TMasterSet& set, const std::vector<TDateTime>& expiries) {
  for (int32_t i = 0; i < kNseFutures.count; ++i) {
    const int32_t u = i / kExpiries;
    const Underlying und = u < kFutureStocks ? Stock(u) : IndexUnderlying(u - kFutureStocks);
    TFutScrip f;
    f.ScripNo = kNseFutures.Scrip(i);
    f.Exch = "NSE";
    f.Series = und.index ? "FUTIDX" : "FUTSTK";
    f.Symbol = und.symbol;
    f.Expiry = expiries[static_cast<size_t>(i % kExpiries)];
    f.MarketLot = und.lot;
    f.BaseScrip = und.base_scrip;
    f.ContId = i + 1;
    f.Token = kNseFutures.Token(i);
    f.Active = true;
    set.futures.push_back(f);
    set.instruments.push_back({'F', f.Token, f.ScripNo, und.symbol + " " + MonthCode(f.Expiry) + " FUT",
                               RoundTo(und.price * (1.0 + 0.004 * (i % kExpiries + 1)), 0.05), f.MarketLot, 1});
  }
  for (int32_t i = 0; i < kNseCurrency.count; ++i) {
    const Commodity& c = kCurrencies[i / kExpiries];
    TFutScrip f;
    f.ScripNo = kNseCurrency.Scrip(i);
    f.Exch = "NSE";
    f.Series = "FUTCUR";
    f.Symbol = c.symbol;
    f.Expiry = expiries[static_cast<size_t>(i % kExpiries)];
    f.MarketLot = 1000;
    f.ContId = kNseFutures.count + i + 1;
    f.Token = kNseCurrency.Token(i);
    f.Active = true;
    set.futures.push_back(f);
    set.instruments.push_back({'U', f.Token, f.ScripNo, std::string(c.symbol) + " " + MonthCode(f.Expiry),
                               RoundTo(c.price + 0.05 * (i % kExpiries), 0.0025), f.MarketLot, 1});
  }
}

void AddOptions(TMasterSet& set, const std::vector<TDateTime>& expiries) {
  for (int32_t i = 0; i < kNseOptions.count; ++i) {
    const int32_t u = i / (kStrikes * 2);
    const Underlying und = u < kOptionStocks ? Stock(u) : IndexUnderlying(u - kOptionStocks);
    const int32_t k = (i % (kStrikes * 2)) / 2;
    const bool call = i % 2 == 0;
    const double strike = RoundTo(und.price, und.step) + (k - kStrikes / 2) * und.step;
    TOptScrip o;
    o.ScripNo = kNseOptions.Scrip(i);
    o.Exch = "NSE";
    o.Series = und.index ? "OPTIDX" : "OPTSTK";
    o.Symbol = und.symbol;
    o.OptType = call ? "CE" : "PE";
    o.StrikePrice = static_cast<float>(strike);
    o.Expiry = expiries[0];
    o.MarketLot = und.lot;
    o.Step = und.step;
    o.BaseScrip = und.base_scrip;
    o.Token = kNseOptions.Token(i);
    o.Active = true;
    set.options.push_back(o);
    const double intrinsic = std::max(0.0, call ? und.price - strike : strike - und.price);
    set.instruments.push_back({'F', o.Token, o.ScripNo,
                               und.symbol + " " + MonthCode(o.Expiry) + " " + std::to_string(static_cast<int>(strike)) +
                                   " " + o.OptType,
                               RoundTo(intrinsic + 0.02 * und.price, 0.05), o.MarketLot, 1});
  }
}

void AddCommodities(TMasterSet& set, const std::vector<TDateTime>& expiries) {
  for (int32_t i = 0; i < kMcx.count; ++i) {
    const Commodity& c = kMcxCommodities[i / kExpiries];
    TMCXMasterRecord r;
    r.Token = kMcx.Token(i);
    r.Symbol = c.symbol;
    r.Expiry = expiries[static_cast<size_t>(i % kExpiries)];
    r.ScripNo = kMcx.Scrip(i);
    r.Asset = c.symbol;
    r.SymbolToken = i / kExpiries + 1;
    r.QtyFactor = c.factor;
    set.mcx.push_back(r);
    set.instruments.push_back({'M', r.Token, r.ScripNo, std::string(c.symbol) + " " + MonthCode(r.Expiry),
                               c.price * (1.0 + 0.003 * (i % kExpiries)), 1, c.factor});
  }
  for (int32_t i = 0; i < kNcdex.count; ++i) {
    const Commodity& c = kNcdexCommodities[i / kExpiries];
    const std::string name = std::string(c.symbol) + " " + MonthCode(expiries[static_cast<size_t>(i % kExpiries)]);
    set.ncdex.push_back({kNcdex.Scrip(i), kNcdex.Token(i), name});
    set.instruments.push_back(
        {'X', kNcdex.Token(i), kNcdex.Scrip(i), name, c.price * (1.0 + 0.003 * (i % kExpiries)), 1, 1});
  }
}

bool WriteTokenFile(const std::vector<TNcdexToken>& tokens, const std::string& path, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const TNcdexToken& t : tokens) out << EncodeTokenRecord(t.scrip_no, t.token, t.description);
  out.close();
  if (!out) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

TMasterSet BuildMasterSet(TDateTime today) {
  const std::vector<TDateTime> expiries = Expiries(today);
  TMasterSet set;
  AddCash(set);
  AddFutures(set, expiries);
  AddOptions(set, expiries);
  AddCommodities(set, expiries);
  return set;
}

bool WriteMasterSet(const TMasterSet& set, const std::string& masters_dir, std::string* error) {
  TTableBase::InitEngine();
  CheckOrMakeFullPath(masters_dir);
  auto each = [](const auto& records, auto append) {
    return [&records, append](TCbTable& t) {
      for (const auto& r : records) append(t, r);
    };
  };
  return WriteMasterTable(masters_dir, "Cash", TCashScripsTable::FieldDefs(), TCashScripsTable::TagDefs(),
                          each(set.cash, AppendCashScrip), error) &&
         WriteMasterTable(masters_dir, "FUTURE", TFutScripsTable::FieldDefs(), TFutScripsTable::TagDefs(),
                          each(set.futures, AppendFutScrip), error) &&
         WriteMasterTable(masters_dir, "OPTION", TOptScripsTable::FieldDefs(), TOptScripsTable::TagDefs(),
                          each(set.options, AppendOptScrip), error) &&
         WriteMasterTable(masters_dir, "MCXMASTERV4", TMCXMaster2Table::FieldDefs(), TMCXMaster2Table::TagDefs(),
                          each(set.mcx, AppendMCXContract), error) &&
         WriteTokenFile(set.ncdex, MapPath(masters_dir + "Q8NCXScripsV3.dat"), error);
}

}  // namespace demo
