#pragma once
// The demo scrip masters: a small, consistent set of instruments of every
// exchange, written into a data root so that a fresh machine can run the
// whole path with the feed simulator. The simulator makes feeds for exactly
// these instruments: each exchange's instruments take consecutive tokens
// and consecutive scrip numbers from the ranges below (the i-th instrument
// of a range has token first_token + i and scrip number first_scrip + i).
// Scrip numbers lie above every fixed index scrip number. Every token fits
// the token field of its exchange's feed records (NSE cash and NCDEX: 16 bits).
#include <cstdint>
#include <string>
#include <vector>

#include "store/CashScrips.h"
#include "store/FutScrips.h"
#include "store/IndexScripNumbers.h"
#include "store/MCXMaster2.h"
#include "store/OptScrips.h"

namespace demo {

struct TRange {
  int32_t first_token;
  int32_t first_scrip;
  int32_t count;
  constexpr int32_t Token(int32_t i) const { return first_token + i; }
  constexpr int32_t Scrip(int32_t i) const { return first_scrip + i; }
  constexpr int32_t LastToken() const { return first_token + count - 1; }
  constexpr bool HoldsToken(int32_t t) const { return t >= first_token && t <= LastToken(); }
  constexpr bool HoldsScrip(int32_t s) const { return s >= first_scrip && s < first_scrip + count; }
};

constexpr int32_t kCompanies = 300;
constexpr int32_t kExpiries = 3;         // near, next and far month
constexpr int32_t kFutureStocks = 50;    // companies 0..49 have futures
constexpr int32_t kOptionStocks = 20;    // companies 0..19 have options
constexpr int32_t kStrikes = 5;          // around the money, near month only
constexpr int32_t kCurrencyPairs = 4;
constexpr int32_t kCommodities = 10;     // per commodity exchange

// NSE cash ("N"): company i, series EQ.
constexpr TRange kNseCash{1001, 2000001, kCompanies};
// BSE ("B"): the same company i; the token is the BSE scrip code, stored as
// the symbol with INSTID 0.
constexpr TRange kBseCash{500001, 2100001, kCompanies};
// NSE futures ("F"): instrument i is underlying i / 3 (companies 0..49,
// then NIFTY and BANK NIFTY), expiry i % 3.
constexpr TRange kNseFutures{35001, 2200001, (kFutureStocks + 2) * kExpiries};
// NSE options ("F"): instrument i is underlying i / 10 (companies 0..19,
// then NIFTY and BANK NIFTY), strike (i % 10) / 2 from the lowest, CE for
// even i, PE for odd i; near month.
constexpr TRange kNseOptions{40001, 2300001, (kOptionStocks + 2) * kStrikes * 2};
// NSE currency futures ("U"), in the futures master: pair i / 3, expiry i % 3.
// The currency and F&O token spaces are independent: the first two currency
// tokens are the last two NSE futures tokens, as they may be on any day.
constexpr TRange kNseCurrency{kNseFutures.LastToken() - 1, 2400001, kCurrencyPairs * kExpiries};
// MCX ("M"): commodity i / 3, expiry i % 3, with quantity factors.
constexpr TRange kMcx{220001, 2500001, kCommodities * kExpiries};
// NCDEX ("X"): commodity i / 3, expiry i % 3. Its market-by-price and
// open-interest records carry the token in 16 bits.
constexpr TRange kNcdex{30001, 2600001, kCommodities * kExpiries};

// The NSE indices the simulator sends, by name, with the fixed scrip
// numbers the NSE cash parser gives them.
struct TIndexScrip {
  const char* name;
  int32_t scrip_no;
};
constexpr TIndexScrip SentIndex(const char* name) { return {name, NSEIndexScripNo(name)}; }
constexpr TIndexScrip kNseIndices[] = {
    SentIndex("S&P CNX NIFTY"), SentIndex("CNX IT"),      SentIndex("CNX NIFTY JUNIOR"), SentIndex("S&P CNX DEFTY"),
    SentIndex("BANK NIFTY"),    SentIndex("CNX MIDCAP"),  SentIndex("S&P CNX 500"),      SentIndex("CNX 100"),
    SentIndex("NIFTY MIDCAP 50"), SentIndex("INDIA VIX"),
};
// A name the parser would not number would send records nobody can key.
constexpr bool EveryIndexNumbered() {
  for (const TIndexScrip& x : kNseIndices)
    if (x.scrip_no <= 0) return false;
  return true;
}
static_assert(EveryIndexNumbered());
constexpr int32_t kNiftyScrip = NSEIndexScripNo("S&P CNX NIFTY");
constexpr int32_t kBankNiftyScrip = NSEIndexScripNo("BANK NIFTY");

// One instrument as the simulator drives it.
struct TInstrument {
  char exch;            // the tick letter: N B F U M X
  int32_t token;        // the exchange's token (BSE: scrip code)
  int32_t scrip_no;
  std::string symbol;
  double base_price;    // rupees
  int32_t market_lot;   // 1 where the exchange has none
  int32_t qty_factor;   // MCX; 1 elsewhere
};

struct TNcdexToken {
  int32_t scrip_no;
  int32_t token;
  std::string description;
};

struct TMasterSet {
  std::vector<TCashScrip> cash;        // NSE, then BSE
  std::vector<TFutScrip> futures;      // NSE futures, then currency futures
  std::vector<TOptScrip> options;
  std::vector<TMCXMasterRecord> mcx;
  std::vector<TNcdexToken> ncdex;
  std::vector<TInstrument> instruments;  // every one of the above, range by range
};

// The set for a trading day: expiries are the last Thursdays of the month
// of today (or the next, once that one has passed) and the two after it.
TMasterSet BuildMasterSet(TDateTime today);

// Writes "Cash", "FUTURE", "OPTION" and "MCXMASTERV4" (with their indexes)
// and the NCDEX token file into the masters directory (system notation),
// replacing files of those names. False with the reason.
bool WriteMasterSet(const TMasterSet& set, const std::string& masters_dir, std::string* error);

}  // namespace demo
