#include "ticks/NSECM2Tick2.h"

#include <fmt/printf.h>

#include "ticks/TickStructureConversions.h"

TFormNseCM2Tick2::TFormNseCM2Tick2() : Component("NseCM2Tick2", "NSE CM 2 Tick2") {
  SetMenu("NSE-CM", "Build Tick2");
  own_table_ = std::make_unique<TCashScripsTable>();
  table_ = own_table_.get();
  AddSwitch("Send TotalBuy/Sell Qty ?", send_totals);
  AddCounter("Pictures", pictures_, CounterKind::Total);
  AddCounter("Indices", indices_, CounterKind::Total);
  AddCounter("MissingTokens", missing_, CounterKind::Total);
  AddCounter("Ticks", [this] { return static_cast<double>(output_.TicksWritten()); }, CounterKind::Total);
  AddCounter("BatchNo", [this] { return static_cast<double>(output_.BatchNumber()); });
  Log();
}

TFormNseCM2Tick2::~TFormNseCM2Tick2() {
  if (owns_table_ && table_) table_->CloseTable();
}

void TFormNseCM2Tick2::UseCashTable(TCashScripsTable* table) {
  if (!table || table == table_) return;
  table_ = table;
  scrips_.clear();
}

void TFormNseCM2Tick2::Start(bool open_own_table) {
  if (!not_started_) return;
  not_started_ = false;
  if (open_own_table) {
    if (table_ != own_table_.get()) table_ = own_table_.get();
    OpenCashMaster(*table_, &Log());
    owns_table_ = true;
    return;
  }
  Log().Add(table_->OpenedLine());
}

int32_t TFormNseCM2Tick2::ScripOf(int32_t token) {
  if (const auto it = scrips_.find(token); it != scrips_.end()) return it->second;
  TCashScrip scrip;
  if (!table_->FindByToken(token, scrip)) return 0;
  scrips_.emplace(token, scrip.ScripNo);
  return scrip.ScripNo;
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
  const int32_t message_time = DateTimeToTickTime(p.MessageTime);
  Tick2 t;
  if (p.Close > 0) {
    InitTick2(t, exch::kNseCash);
    t.SetTickTime(message_time);
    t.SetScripNo(s);
    t.Kind = 'C';
    t.SetI32(tick2::kValueTrades, 0);
    t.SetF32(tick2::kClosePrice, p.Close);
    output_.WriteTick(t, false);
  }
  if (p.Volume != 0 && p.LastTradedPrice > 0) {
    const int32_t trade_time = DateTimeToTickTime(p.LastTradeTime);
    InitTick2(t, exch::kNseCash);
    t.SetTickTime(trade_time);
    t.SetScripNo(s);
    t.Kind = 'T';
    t.SetF32(tick2::kTradePrice, p.LastTradedPrice);
    t.SetI32(tick2::kTradeQty, p.LastTradeQty);
    t.SetU32(tick2::kTradeVolume, p.Volume);
    t.SetU8(tick2::kTradeFlag, 'T');
    output_.WriteTick(t, false);

    InitTick2(t, exch::kNseCash);
    t.SetTickTime(trade_time);
    t.SetScripNo(s);
    t.Kind = 'X';
    t.SetI32(tick2::kValueTrades, p.Trades);
    t.SetI64(tick2::kValue, p.TradedValue);
    output_.WriteTick(t, false);

    InitTick2(t, exch::kNseCash);
    t.SetTickTime(trade_time);
    t.SetScripNo(s);
    t.Kind = 'D';
    t.SetF32(tick2::kOpen, p.Open);
    t.SetF32(tick2::kHigh, p.High > p.LastTradedPrice ? p.High : p.LastTradedPrice);
    t.SetF32(tick2::kLow, p.Low > 0 && p.Low < p.LastTradedPrice ? p.Low : p.LastTradedPrice);
    output_.WriteTick(t, false);
  }
  if (p.AveragePrice > 0 && send_totals) {
    InitTick2(t, exch::kNseCash);
    t.SetTickTime(message_time);
    t.SetScripNo(s);
    t.Kind = 'P';
    t.SetF32(tick2::kAvgPrice, p.AveragePrice);
    t.SetI32(tick2::kTotalBuy, p.TotalBuyQty);
    t.SetI32(tick2::kTotalSell, p.TotalSellQty);
    t.SetU8(23, 'P');
    output_.WriteTick(t, false);
  }
  Depth(p, s, message_time);
}

void TFormNseCM2Tick2::Depth(const TNSEMarketPicture& p, int32_t scrip, int32_t time) {
  // One buffer serves every level: a record keeps what an earlier one wrote
  // where it writes nothing itself.
  Tick2 t;
  InitTick2(t, exch::kNseCash);
  t.SetTickTime(time);
  t.SetScripNo(scrip);
  const int levels = five_levels ? 5 : 1;
  for (int n = 1; n <= levels; ++n) {
    const int i = n - 1;
    if (five_levels || p.BidQty[i] > kQtyCompactLimit || p.OfferQty[i] > kQtyCompactLimit) {
      t.Kind = 'Q';
      t.SetU8(tick2::kQSide, 'B');
      t.SetU8(tick2::kQLevel, static_cast<uint8_t>(n));
      t.SetF32(tick2::kQPrice, p.BidPrice[i]);
      t.SetI32(tick2::kQQty, p.BidQty[i]);
      t.SetI16(tick2::kQOrders, p.BidOrders[i]);
      output_.WriteTick(t, false);
      t.SetU8(tick2::kQSide, 'O');
      t.SetF32(tick2::kQPrice, p.OfferPrice[i]);
      t.SetI32(tick2::kQQty, p.OfferQty[i]);
      t.SetI16(tick2::kQOrders, p.OfferOrders[i]);
      output_.WriteTick(t, true);
    } else {
      t.Kind = static_cast<char>('0' + n);
      t.SetF32(tick2::kBidPrice, p.BidPrice[i]);
      t.SetF32(tick2::kOfferPrice, p.OfferPrice[i]);
      t.SetU16(tick2::kBidQty, static_cast<uint16_t>(p.BidQty[i] & 0xFFFF));
      t.SetU16(tick2::kOfferQty, static_cast<uint16_t>(p.OfferQty[i] & 0xFFFF));
      output_.WriteTick(t, true);
    }
  }
}

void TFormNseCM2Tick2::OnIndex(const TNSEIndexRecord& record) {
  const TNSEIndexRecord r = record;
  ++indices_;
  const int32_t time = DateTimeToTickTime(r.DateTime);
  Tick2 t;
  InitTick2(t, exch::kNseCash);
  t.SetTickTime(time);
  t.SetScripNo(r.ScripNo);
  if (r.Close > 0) {
    t.Kind = 'C';
    t.SetI32(tick2::kValueTrades, 0);
    t.SetF32(tick2::kClosePrice, r.Close);
    output_.WriteTick(t, false);
  }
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
  InitTick2(t, exch::kNseCash);
  t.SetTickTime(time);
  t.SetScripNo(r.ScripNo);
  t.Kind = 'D';
  t.SetF32(tick2::kOpen, r.Open);
  t.SetF32(tick2::kHigh, r.High > r.Value ? r.High : r.Value);
  t.SetF32(tick2::kLow, r.Low > 0 && r.Low < r.Value ? r.Low : r.Value);
  output_.WriteTick(t, false);
}
