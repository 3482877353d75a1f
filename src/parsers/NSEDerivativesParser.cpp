/*
 * Parses NSE derivatives broadcast messages on top of the inherited packet framing. ParseMessage
 * counts each transaction code and can show it, then dispatches it through the route table built
 * in the constructor. The open-interest, ticker, market-watch and market-by-price handlers each
 * decode a record array and turn every record into named field updates, open-interest callbacks or
 * market pictures, all stamped with the message time. General and status messages go to the news
 * log. The feed settings supply block names, price scales, status names and the codes to drop.
 */
#include "parsers/NSEDerivativesParser.h"

#include <fmt/printf.h>

#include "parsers/NSECMStructuresConversions.h"
#include "support/Clock.h"


namespace {

template <size_t N>
std::string Text(const char (&field)[N]) {
  return WireText({reinterpret_cast<const uint8_t*>(field), N});
}

// The status name after the feed's prefix; null for a pair the feed does not report.
const char* StatusName(int code, int market_type) {
  if (market_type == 0) {
    switch (code) {
      case 6511: return ".normal.open.";
      case 6521: return ".normal.close.";
      case 6522: return ".normal.postclose.";
      case 6531: return ".normal.preopen.";
      case 6571: return ".normal.preopenClose.";
    }
  } else if (market_type == 3) {
    if (code == 6511) return ".auction.open.";
    if (code == 6521) return ".auction.close.";
  }
  return nullptr;
}

constexpr size_t kShowLines = 10;

}  // namespace

TNSEDerivativesParser::TNSEDerivativesParser(std::string name, std::string title, TNSEFramingRules rules,
                                             TNSEDerivativesFeed feed)
    : TNSEPacketParser(std::move(name), std::move(title), rules), feed_(std::move(feed)) {
  const std::string& p = feed_.block_prefix;
  // These names are members because the routes receive their c_str() pointers, so the strings must
  // live as long as the route table.
  oi_block_ = p + ".OInt";
  rr_block_ = p + ".RR";
  ticker_block_ = p + ".Ticker";
  mbp_block_ = p + ".MBP";
  AddCounter("OIRecords", oi_records_, Metric::Total("open_interest_records_total"));
  for (const std::string& block : {p + ".Process", p + ".MBP", p + ".TICKER", p + ".RR", p + ".OInt"})
    ProfileReset(block);
  // Each route maps one or more codes to a handler. An optional third item names a profiling
  // block, and a fourth points at a bool setting bound to that route.
  routes_ = TNSEDispatch({
      {{6501}, [this](const TNSEMessage& m) { GeneralMessage(m.data); }},
      {{6511, 6521, 6522, 6531, 6571}, [this](const TNSEMessage& m) { MarketStatus(m.code, m.data); }},
      {{7130}, [this](const TNSEMessage& m) { OpenInterest(m.data); }, oi_block_.c_str()},
      {{7201}, [this](const TNSEMessage& m) { MarketWatch(m.data); }, rr_block_.c_str(), {&parse_round_robin}},
      {{7202}, [this](const TNSEMessage& m) { Ticker(m.data); }, ticker_block_.c_str(), {&parse_ticker}},
      {{7208}, [this](const TNSEMessage& m) { MarketByPrice(m.data); }, mbp_block_.c_str(), {&parse_mbp}},
  });
  // 7210 and the feed's own ignored codes are dropped after the table is built.
  routes_.Drop({7210});
  routes_.Drop(feed_.ignored_codes);
  SetMenu(feed_.menu, "Parser");
  SetUpDumps(feed_.save_setting, feed_.raw_prefix, feed_.news_file);
  DeclareSurface(feed_.known_codes);
}

TNSEDerivativesParser::~TNSEDerivativesParser() {
  raw_dump_.Close();
  news_dump_.Close();
}

void TNSEDerivativesParser::ParseMessage(const TNSEMessageHeader& header, std::span<const uint8_t> data,
                                         TDateTime receive_time) {
  const int16_t code = header.transaction_code;
  // Lines logged while this message is handled still name the one before.
  CountMessage(code, false);
  NoteLogTime(header);
  if (show && feed_.show_codes) {
    // The on-screen log is cleared once it passes ten lines. Code 7208 is never added to it.
    if (Log().Lines().size() > kShowLines) Log().Clear();
    if (code != 7208) Log().Add(std::to_string(code));
  }
  Dispatch(routes_, header, data, receive_time);
  NoteLastCode(code);
}

void TNSEDerivativesParser::GeneralMessage(std::span<const uint8_t> data) {
  TNSEFOGeneralMessageWire m;
  if (!Decode(data, m)) return ShortMessage(6501, sizeof m, data.size());
  LogNews(Text(m.ActionCode), Text(m.Message));
}

void TNSEDerivativesParser::MarketStatus(int16_t code, std::span<const uint8_t> data) {
  TNSEFOMarketStatusWire m;
  if (!Decode(data, m)) return ShortMessage(code, sizeof m, data.size());
  LogNews("Status", Text(m.Message));
  if (const char* name = StatusName(code, m.MarketType))
    OnMarketStatus(feed_.status_letter, feed_.status_prefix + name, &m, Now(), 10000);
}

void TNSEDerivativesParser::OpenInterest(std::span<const uint8_t> data) {
  // No count: as many whole records as the message holds.
  const size_t n = data.size() / sizeof(TNSEFOOpenInterestWire);
  const TDateTime time = MessageTime();
  TNSEFOOpenInterestWire r;
  for (size_t i = 0; i < n; ++i) {
    // Because n counts only whole records, each subspan holds at least one full record, so Decode
    // always has enough bytes.
    Decode(data.subspan(i * sizeof r), r);
    ++oi_records_;
    Field(r.Token, "OI", NSECountValue(r.OpenInterest), time, 'I', &r);
    OnOpenInterest(r.Token, r.OpenInterest, time);
  }
}

void TNSEDerivativesParser::Ticker(std::span<const uint8_t> data) {
  const int n = RecordsPresent(7202, data, sizeof(TNSEFOTickerWire));
  const TDateTime time = MessageTime();
  TNSEFOTickerWire r;
  for (int i = 0; i < n; ++i) {
    // The records follow a 2-byte count, which is why the offset is 2 plus i times the record
    // size.
    Decode(data.subspan(2 + static_cast<size_t>(i) * sizeof r), r);
    // Ticker records add to the same counter as the open-interest records.
    ++oi_records_;
    // The fill price goes on as the exchange gives it.
    Field(r.Token, "FP", NSECountValue(r.FillPrice), time, 'T', &r);
    Field(r.Token, "FQ", NSECountValue(r.FillVolume), time, 'T', &r);
    Field(r.Token, "OI", NSECountValue(r.OpenInterest), time, 'T', &r);
    Field(r.Token, "OH", NSECountValue(r.DayHighOI), time, 'T', &r);
    Field(r.Token, "OL", NSECountValue(r.DayLowOI), time, 'T', &r);
    TickerOpenInterest(r.Token, r.OpenInterest, r.DayHighOI, r.DayLowOI, time);
  }
}

void TNSEDerivativesParser::MarketWatch(std::span<const uint8_t> data) {
  // Only a count of 1 to 5 is a market-watch message.
  const TNSERecordCount c = CountRecords(data, sizeof(TNSEFOMarketWatchWire));
  if (!c.has_count || c.announced < 1 || c.announced > kMaxMarketWatch) return;
  // A short message is reported, but its whole records are still parsed below.
  if (c.present < c.announced)
    ShortMessage(7201, 2 + sizeof(TNSEFOMarketWatchWire) * static_cast<size_t>(c.announced), data.size());
  const TDateTime message_time = MessageTime();
  // With five_levels set, all three market-watch levels are used; otherwise only level 1.
  const int levels = five_levels ? 3 : 1;
  TNSEFOMarketWatchWire r;
  for (int i = 0; i < c.present; ++i) {
    Decode(data.subspan(2 + static_cast<size_t>(i) * sizeof r), r);
    for (int level = 1; level <= levels; ++level) {
      const TNSEMarketWatchLevelWire& l = r.Level[level - 1];
      // A zero or negative last trade time falls back to the message time.
      const TDateTime time = l.LastTradeTime > 0 ? NSETimeToDateTime(l.LastTradeTime) : message_time;
      const int64_t scale = feed_.scale.level_price;
      // The level buy and sell prices are scaled by level_price, while LR uses the plain price
      // scale. Volumes go through NSECountValue.
      Field(r.Token, TNSELevelCode('B', level).View(), int64_t{l.BuyPrice} * scale, time, 'R', &r);
      Field(r.Token, TNSELevelCode('M', level).View(), NSECountValue(l.BuyVolume), time, 'R', &r);
      Field(r.Token, TNSELevelCode('O', level).View(), int64_t{l.SellPrice} * scale, time, 'R', &r);
      Field(r.Token, TNSELevelCode('N', level).View(), NSECountValue(l.SellVolume), time, 'R', &r);
      if (level == 1) Field(r.Token, "LR", int64_t{l.LastTradedPrice} * feed_.scale.price, time, 'R', &r);
      // The OI field, the counter and the callback run once per level, so with three levels each
      // record reports its open interest three times.
      Field(r.Token, "OI", NSECountValue(r.OpenInterest), time, 'R', &r);
      ++oi_records_;
      OnOpenInterest(r.Token, r.OpenInterest, time);
    }
  }
}

void TNSEDerivativesParser::MarketByPrice(std::span<const uint8_t> data) {
  const int n = RecordsPresent(7208, data, sizeof(TNSEFOMBPRecordWire));
  const TDateTime message_time = MessageTime();
  // With five_levels set, fields are produced for five depth levels; otherwise for one.
  const int levels = five_levels ? 5 : 1;
  TNSEFOMBPRecordWire record;
  for (int i = 0; i < n; ++i) {
    Decode(data.subspan(2 + static_cast<size_t>(i) * sizeof record), record);
    // Field updates are built only when a listener is attached. The market picture is produced for
    // every record either way.
    if (OnFieldUpdate)
      MarketByPriceFields(record, levels, feed_.scale,
                          [&](int32_t token, std::string_view code, int64_t value, char source, const void* rec) {
                            Field(token, code, value, message_time, source, rec);
                          });
    MarketPicture(record, message_time);
  }
}
