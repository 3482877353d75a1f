/*
 * Turns BSE feed records into batched Tick2 records. Market pictures and the parser's ready ticks
 * carry a BSE scrip code, which is mapped to a scrip number through the cash table and cached in
 * scrips_. Index summaries already carry the scrip number. A record whose code maps to 0 or less
 * is dropped; only dropped pictures are counted and logged.
 */
#include "ticks/IML2Tick2.h"

#include <string>

#include "ticks/ScripIdentity.h"

TFormIML2Tick2::TFormIML2Tick2() : Component("IML2Tick2", "BSE 2 Tick2"), cash_(std::make_unique<TCashScripsTable>()) {
  out_.SetBatchNumber(TTickBatchOutput::kFirstBatchNumber);
  switches.AddTo(*this);
  AddCounter("Ticks", [this] { return static_cast<double>(out_.TicksWritten()); }, CounterKind::Total);
  AddCounter("Batch", [this] { return static_cast<double>(out_.BatchNumber()); }, Metric::Level("batch_number"));
  AddCounter("Missing tokens", missing_, CounterKind::Total);
}

TFormIML2Tick2::~TFormIML2Tick2() {
  // Only a table this builder opened in Start is closed; a table opened elsewhere is left to its
  // opener.
  if (owns_table_) cash_->CloseTable();
}

void TFormIML2Tick2::Start(bool open_own_table) {
  if (!not_started_) return;
  not_started_ = false;
  if (!open_own_table) return;
  owns_table_ = true;
  if (!OpenCashMaster(*cash_, &Log())) Log().AddStamped("Cash master not open: every BSE scrip code is missing");
}

int32_t TFormIML2Tick2::ScripFor(int32_t scrip_code) {
  const auto it = scrips_.find(scrip_code);
  if (it != scrips_.end()) return it->second;
  const int32_t scrip = BseScripNo(*cash_, scrip_code);
  // A miss (0) is cached too, so a code that is absent at its first lookup stays missing for this
  // builder's life.
  scrips_.emplace(scrip_code, scrip);
  return scrip;
}

void TFormIML2Tick2::OnMarketPictureTick(const TIMLUsableMarketPicture& p) {
  const int32_t s = ScripFor(p.ScripCode);
  if (s <= 0) {
    ++missing_;
    Log().AddStamped("token " + std::to_string(p.ScripCode) + " is missing");
    return;
  }
  TPictureTickRules rules = switches.Rules(exch::kBse);
  // The switches' level count is overridden by five_levels.
  rules.levels = five_levels ? 5 : 1;
  WritePictureTicks(PictureOfUsable(p, s), rules, out_);
}

void TFormIML2Tick2::OnIndexTick(const TIMLUsableIndex& r) {
  // Each summary yields an optional close 'C' record (only for a positive PrevClose), then a trade
  // 'T' and a day range 'D', all with the same time and scrip. Only the trade is written with
  // true.
  const int32_t t = DateTimeToTickTime(r.Time);
  auto record = [&](char kind) {
    Tick2 k;
    InitTick2(k, exch::kNseCash);
    k.SetTickTime(t);
    k.SetScripNo(r.ScripNo);
    k.Kind = kind;
    return k;
  };
  if (r.PrevClose > 0) {
    Tick2 c = record('C');
    c.SetF32(tick2::kClosePrice, r.PrevClose);
    out_.WriteTick(c, false);
  }
  Tick2 tr = record('T');
  tr.SetF32(tick2::kTradePrice, r.Value);
  tr.SetU8(tick2::kTradeFlag, 'T');
  out_.WriteTick(tr, true);
  Tick2 d = record('D');
  SetDayRange(d, r.Open, r.High, r.Low, r.Value);
  out_.WriteTick(d, false);
}

void TFormIML2Tick2::OnTickRecord(const Tick2& t) {
  Tick2 k = t;
  // Only exchange B records are remapped; any others keep their scrip number. Records that end at
  // 0 or below are dropped without being counted.
  if (k.Exchange == exch::kBse) k.SetScripNo(ScripFor(k.ScripNo()));
  if (k.ScripNo() > 0) out_.WriteTick(k, true);
}
