/*
 * Converts MCX parser output into Tick2 records. Each token is resolved once through the MCX
 * master to a contract record, and the record is cached whether or not it was found. The
 * contract's scrip number and quantity factor shape every tick. Pictures go through the shared
 * picture writer with MCX rules, and open interest becomes one 'I' record. A timer enabled in
 * Start flushes waiting ticks, and the destructor disables it before closing the master.
 */
#include "ticks/MCXExchFeed2Tick2.h"

#include <cstdint>
#include <string>

#include "ticks/PictureWriter.h"
#include "ticks/ScripIdentity.h"

TFormMCXExchFeed2Tick2::TFormMCXExchFeed2Tick2(boost::asio::io_context& io)
    : Component("MCXExchFeed2Tick2", "MCXExchFeed 2 Tick2"), timer_(io, kFlushIntervalMs) {
  out_.SetBatchNumber(0);
  timer_.OnTimer.Set([this] { out_.FlushTicks(); });
  switches.AddTo(*this);
  AddCounter("Ticks", [this] { return static_cast<double>(out_.TicksWritten()); }, CounterKind::Total);
  AddCounter("Batch", [this] { return static_cast<double>(out_.BatchNumber()); }, Metric::Level("batch_number"));
  AddCounter("Missing tokens", missing_, CounterKind::Total);
  AddCounter("Saturated quantities", saturated_, CounterKind::Total);
}

TFormMCXExchFeed2Tick2::~TFormMCXExchFeed2Tick2() {
  // The timer is disabled first so that its flush callback, which uses this object, cannot run
  // during teardown.
  timer_.SetEnabled(false);
  master_.CloseTable();
}

void TFormMCXExchFeed2Tick2::Start() {
  if (started_) return;
  started_ = true;
  if (!OpenMCXMaster(master_, &Log())) Log().AddStamped("MCXMASTERV4 not open: every MCX token is missing");
  timer_.SetEnabled(true);
}

const TMCXMasterRecord& TFormMCXExchFeed2Tick2::Contract(int32_t token) {
  auto it = contracts_.find(token);
  // A miss is cached as the empty record, so that token stays missing without another master
  // lookup.
  if (it == contracts_.end()) it = contracts_.emplace(token, McxContract(master_, token)).first;
  return it->second;
}

void TFormMCXExchFeed2Tick2::OnMarketPictureTick(const TIMLUsableMarketPicture& p) {
  const TMCXMasterRecord& c = Contract(p.ScripCode);
  if (c.ScripNo <= 0) {
    ++missing_;
    Log().AddStamped("token " + std::to_string(p.ScripCode) + " is missing");
    return;
  }
  TPictureTickRules rules = switches.Rules(exch::kMcx);
  // A factor below 1 (0 or negative included) counts as 1, so quantities are never zeroed or
  // negated.
  rules.qty_factor = c.QtyFactor < 1 ? 1 : c.QtyFactor;
  rules.close_record = false;
  rules.trade_needs_rate = false;
  rules.levels = 1;
  rules.offer_q_flushes = false;
  // The writer's return value is added to the saturated count.
  saturated_ += WritePictureTicks(PictureOfUsable(p, c.ScripNo), rules, out_);
}

void TFormMCXExchFeed2Tick2::OnOpenInterestTick(int32_t token, int32_t open_interest, TDateTime time) {
  const TMCXMasterRecord& c = Contract(token);
  if (c.ScripNo <= 0) {
    ++missing_;
    Log().AddStamped("token " + std::to_string(token) + " is missing. OI " + std::to_string(open_interest));
    return;
  }
  // This check comes after the token check, so a missing token is logged even when its open
  // interest is 0.
  if (open_interest <= 0) return;
  const int64_t q = c.QtyFactor < 1 ? 1 : c.QtyFactor;
  // q is int64, so the product is computed in 64 bits. For example, 3,000,000 × 1000 =
  // 3,000,000,000 exceeds INT32_MAX (2,147,483,647); it is clamped and counted once.
  int64_t oi = open_interest * q;
  if (oi > INT32_MAX) {
    ++saturated_;
    oi = INT32_MAX;
  }
  Tick2 k;
  InitTick2(k, exch::kMcx);
  k.SetTickTime(DateTimeToTickTime(time));
  k.SetScripNo(c.ScripNo);
  k.Kind = 'I';
  k.SetI32(tick2::kOpenInt, static_cast<int32_t>(oi));
  out_.WriteTick(k, true);
}
