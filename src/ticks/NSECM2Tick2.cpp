/*
 * NSE cash builder. Market pictures and index records become Tick2 records of exchange kNseCash.
 * Tokens are resolved through table_, which is either the builder's own cash table or one handed
 * in by UseCashTable. Found scrip numbers are cached per token. The destructor closes the table
 * only when Start opened the builder's own.
 */
#include "ticks/NSECM2Tick2.h"

#include <fmt/printf.h>

#include "ticks/PictureWriter.h"
#include "ticks/ScripIdentity.h"
#include "ticks/TickStructureConversions.h"

TFormNseCM2Tick2::TFormNseCM2Tick2() : Component("NseCM2Tick2", "NSE CM 2 Tick2") {
  SetMenu("NSE-CM", "Build Tick2");
  own_table_ = std::make_unique<TCashScripsTable>();
  // table_ points at the builder's own table from the start, so lookups always have a table even
  // if UseCashTable is never called.
  table_ = own_table_.get();
  AddSwitch("Send TotalBuy/Sell Qty ?", send_totals);
  AddCounter("Pictures", pictures_, CounterKind::Total);
  AddCounter("Indices", indices_, CounterKind::Total);
  AddCounter("MissingTokens", missing_, CounterKind::Total);
  AddCounter("Ticks", [this] { return static_cast<double>(output_.TicksWritten()); }, CounterKind::Total);
  AddCounter("BatchNo", [this] { return static_cast<double>(output_.BatchNumber()); }, Metric::Level("batch_number"));
  Log();
}

TFormNseCM2Tick2::~TFormNseCM2Tick2() {
  if (owns_table_ && table_) table_->CloseTable();
}

void TFormNseCM2Tick2::UseCashTable(TCashScripsTable* table) {
  // A null table or the current one is ignored. Switching tables clears the cache, because the
  // cached numbers came from the previous table.
  if (!table || table == table_) return;
  table_ = table;
  scrips_.clear();
}

void TFormNseCM2Tick2::Start(bool open_own_table) {
  if (!not_started_) return;
  not_started_ = false;
  if (open_own_table) {
    // With true, any table handed in earlier is set aside for the builder's own.
    if (table_ != own_table_.get()) table_ = own_table_.get();
    OpenCashMaster(*table_, &Log());
    owns_table_ = true;
    return;
  }
  // Otherwise no table is opened; only the state of the table in use is logged.
  Log().Add(table_->OpenedLine());
}

int32_t TFormNseCM2Tick2::ScripOf(int32_t token) {
  if (const auto it = scrips_.find(token); it != scrips_.end()) return it->second;
  const int32_t scrip = NseCashScripNo(*table_, token);
  // Misses are not cached, so each later picture of the token retries the lookup.
  if (scrip == 0) return 0;
  scrips_.emplace(token, scrip);
  return scrip;
}

void TFormNseCM2Tick2::OnMarketPicture(const TNSEMarketPicture& picture) {
  const TNSEMarketPicture p = picture;
  ++pictures_;
  const int32_t s = ScripOf(p.Token);
  if (s == 0) {
    ++missing_;
    Log().AddStamped(fmt::sprintf("token %d is missing", static_cast<int32_t>(p.Token)));
    return;
  }
  WritePictureTicks(PictureOfNse(p, s), NsePictureRules(exch::kNseCash, five_levels, send_totals), output_);
}

void TFormNseCM2Tick2::OnIndex(const TNSEIndexRecord& record) {
  const TNSEIndexRecord r = record;
  ++indices_;
  const int32_t time = DateTimeToTickTime(r.DateTime);
  Tick2 t;
  InitTick2(t, exch::kNseCash);
  t.SetTickTime(time);
  t.SetScripNo(r.ScripNo);
  // The close record depends only on a positive Close. It is written before the time check, so it
  // goes out at any time of day.
  if (r.Close > 0) {
    t.Kind = 'C';
    t.SetI32(tick2::kValueTrades, 0);
    t.SetF32(tick2::kClosePrice, r.Close);
    output_.WriteTick(t, false);
  }
  // Trade and day records follow only when the time is more than kIndexCut past the start of the
  // tick day.
  if (time <= TickDayStart(time) + kIndexCut) return;
  Tick2 u;
  InitTick2(u, exch::kNseCash);
  u.SetTickTime(time);
  u.SetScripNo(r.ScripNo);
  u.Kind = 'T';
  u.SetF32(tick2::kTradePrice, r.Value);
  u.SetI32(tick2::kTradeQty, 0);
  u.SetU32(tick2::kTradeVolume, 0);
  u.SetU8(tick2::kTradeFlag, 'T');
  output_.WriteTick(u, true);
  // t is reinitialised before reuse so that no field of the 'C' record carries into the 'D'
  // record.
  InitTick2(t, exch::kNseCash);
  t.SetTickTime(time);
  t.SetScripNo(r.ScripNo);
  t.Kind = 'D';
  t.SetF32(tick2::kOpen, r.Open);
  // High is raised to Value, and Low falls back to Value when it is not positive or lies above it.
  // For example, High 100, Low 0 and Value 102 give high 102 and low 102.
  t.SetF32(tick2::kHigh, r.High > r.Value ? r.High : r.Value);
  t.SetF32(tick2::kLow, r.Low > 0 && r.Low < r.Value ? r.Low : r.Value);
  output_.WriteTick(t, false);
}
