// Rates of the per-tick table work behind accepted ticks (OHLC update,
// trade append) and of the token lookups of the tick builders on the demo
// masters. Prints a table; runs in a few seconds. Times are the process's
// CPU time (the machine may be shared).
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "store/CashScrips.h"
#include "store/DemoMasters.h"
#include "store/ExchTokenList.h"
#include "store/FOMasters.h"
#include "store/MCXMaster2.h"
#include "store/OHLTableCBv5.h"
#include "store/TradeTableCBv2.h"
#include "support/UtilsDir.h"

namespace {

// CLOCK_PROCESS_CPUTIME_ID counts the CPU time, user and system, used by every thread of this
// process, so time lost to other processes on a shared machine does not lower the rates.
double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs op n times; prints and returns the rate.
double Row(const char* what, uint64_t n, const std::function<void(uint64_t)>& op) {
  // The rate is n divided by the CPU seconds spent in the loop, including the std::function call
  // per op; for example, 200000 ops in 0.5 s prints 400000/s.
  const double start = CpuNow();
  for (uint64_t i = 0; i < n; ++i) op(i);
  const double rate = static_cast<double>(n) / (CpuNow() - start);
  std::printf("%-44s %10llu %14.0f/s\n", what, static_cast<unsigned long long>(n), rate);
  return rate;
}

}  // namespace

int main() {
  const std::string root = (std::filesystem::temp_directory_path() / "tickora-bench-daytables").string();
  // Deletes tables left from an earlier run so every run starts with empty trade and OHLC tables.
  std::filesystem::remove_all(root);
  SetDataRoot(root);
  const char* day = "\\zelvane\\tickora\\240517\\";
  CheckOrMakeFullPath(day);
  TTableBase::InitEngine();

  std::printf("%-44s %10s %16s\n", "operation", "count", "rate");
  std::mt19937 rng(3);
  constexpr int32_t kScrips = 2000;
  // The running total quantity of each scrip; each tick adds to it and passes the new total on.
  std::vector<int32_t> qty(kScrips, 0);
  {
    TTradeTable trades;
    trades.SetPath(day);
    trades.SetAccessMode(2);
    TOHLCTable ohlc;
    ohlc.SetPath(day);
    ohlc.SetAccessMode(2);
    if (trades.OpenTrades() != 0 || ohlc.OpenOHLC() != 0) return 1;
    auto tick = [&](uint64_t i, bool append) {
      // One tick in eight picks any of the 2000 scrips and the other seven pick among the first
      // 50, which makes those 50 the hot scrips. Indices are 0-based here and are passed on as s +
      // 1.
      const int32_t s = static_cast<int32_t>(rng() % 8 == 0 ? rng() % kScrips : rng() % 50);
      qty[static_cast<size_t>(s)] += 1 + static_cast<int32_t>(rng() % 500);
      const int64_t rate = 1000000 + static_cast<int64_t>(rng() % 20000);
      // Time advances by one every 40 ticks, so runs of ticks share a time value.
      const int32_t time = 800000000 + static_cast<int32_t>(i / 40);
      if (append) trades.AppendTrade('N', s + 1, time, 'T', qty[static_cast<size_t>(s)], static_cast<int32_t>(rate), ' ');
      ohlc.UpdateTrade('N', s + 1, 0, rate, qty[static_cast<size_t>(s)], time);
    };
    // rng, qty and both tables carry over from one row to the next, so the append row builds on
    // the OHLC state left by this one.
    Row("OHLC UpdateTrade (2000 scrips, hot 50)", 200000, [&](uint64_t i) { tick(i, false); });
    Row("trade: AppendTrade + UpdateTrade", 200000, [&](uint64_t i) { tick(i, true); });
    Row("OHLC UpdateBidOffer", 200000, [&](uint64_t i) {
      ohlc.UpdateBidOffer('N', static_cast<int32_t>(rng() % kScrips) + 1, 1000000 + static_cast<int64_t>(i % 100),
                          1000500, 800000000);
    });
    std::vector<uint8_t> out;
    // Of the 200000 appends, 7/8 are spread over the 50 hot scrips at about 3500 each, plus about
    // 12 random picks, which gives the ~4000 in the label; i % 50 cycles over those scrips.
    Row("ReadTradesForScrip (hot scrip, ~4000 rows)", 200, [&](uint64_t i) {
      out.clear();
      trades.ReadTradesForScrip(static_cast<int32_t>(i % 50) + 1, out);
    });
  }

  // This runs after the block's scope has closed the trade and OHLC tables.
  std::string error;
  if (!demo::WriteMasterSet(demo::BuildMasterSet(EncodeDateTime(2024, 5, 17)), TMasterTable::kMastersDir, &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  TCashScripsTable cash;
  TFutScripsTable fut;
  TOptScripsTable opt;
  TMCXMaster2Table mcx;
  TScripExchTokens ncdex;
  OpenCashMaster(cash, nullptr);
  OpenFOMasters(fut, opt, nullptr);
  OpenMCXMaster(mcx, nullptr);
  LoadTokenFile(kNcdexTokenFile, ncdex, nullptr);
  TCashScrip s;
  int32_t token;
  // Each lookup row cycles over a fixed handful of demo tokens: 300 here, 220 for options and 30
  // for MCX and NCDEX.
  Row("cash FindByToken (NSE)", 500000,
      [&](uint64_t i) { cash.FindByToken(demo::kNseCash.Token(static_cast<int32_t>(i % 300)), s); });
  Row("cash FindBySymbol (BSE)", 500000, [&](uint64_t i) {
    cash.FindBySymbol("BSE", std::to_string(demo::kBseCash.Token(static_cast<int32_t>(i % 300))), token);
  });
  Row("F&O token: futures, then options", 500000, [&](uint64_t i) {
    FOScripForToken(fut, opt, demo::kNseOptions.Token(static_cast<int32_t>(i % 220)), TNseSegment::kFO);
  });
  Row("MCX FindToken", 500000, [&](uint64_t i) { mcx.FindToken(demo::kMcx.Token(static_cast<int32_t>(i % 30))); });
  Row("NCDEX FindScrip", 5000000,
      [&](uint64_t i) { ncdex.FindScrip(demo::kNcdex.Token(static_cast<int32_t>(i % 30))); });
  // Removes the data root so that the next run starts empty.
  std::filesystem::remove_all(root);
  return 0;
}
