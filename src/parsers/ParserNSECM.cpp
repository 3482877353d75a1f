/*
 * Sets up the NSE packet framing for the cash market and decodes cash messages by transaction
 * code. Each message is counted and its log time noted. The clock may then raise market_open_, and
 * the message is routed through the dispatch table built in the constructor. Market-by-price
 * records become market pictures, and index records with a known name become index records. When
 * OnFieldUpdate is set, ticker, market-watch, market-by-price and index values also go out as
 * field updates. market_open_ gates industry indices, indices and market-by-price; nothing here
 * sets it back to false.
 */
#include "parsers/ParserNSECM.h"

#include <fmt/printf.h>

#include "parsers/NSECMStructuresConversions.h"
#include "parsers/NSEFieldUpdates.h"
#include "support/Clock.h"
#include "ticks/RealTimeStructures.h"

namespace {

TNSEFramingRules CashRules() {
  TNSEFramingRules r;
  r.message_header_size = sizeof(TNSEMessageHeaderWire);
  r.check_bytes = 48;
  // Equal to check_bytes here, where the derivatives feeds ask for one byte more.
  r.packet_bytes = 48;
  r.compressed_market_type = TFormParserNSECM::kMarketType;  // plain sub-packets are not checked
  r.passes_when_clearing = 1;
  r.passes_when_keeping = 2;
  r.keep_whole_units = true;
  return r;
}

// Field-update values are fixed point x 10000: prices in rupees first.
int64_t PriceValue(int64_t paise) { return paise * 100; }
int64_t CountValue(int64_t n) { return NSECountValue(n); }

// Limit passed to RecordsPresent for both index messages, 7207 and 7203.
constexpr int kMaxIndices = 7;
// Limit passed to RecordsPresent for market watch, 7201.
constexpr int kMaxMarketWatch = 5;

}  // namespace

const std::vector<int>& TFormParserNSECM::KnownCodes() {
  static const std::vector<int> codes = {6501, 6511, 6521, 6531, 6541, 6571, 6581, 6582, 7200,
                                         7201, 7202, 7203, 7207, 7208, 7210, 7305, 7320};
  return codes;
}

// The counters report market_open_ as 1 or 0 and the running number of unknown index names. 7200
// has a profile name but no handler. 7208 lists market_open_ alongside parse_mbp as its switches.
TFormParserNSECM::TFormParserNSECM() : TNSEPacketParser("ParserNSECM", "NSE Parser", CashRules()) {
  SetMenu("NSE-CM", "Parser");
  SetUpDumps("CMSaveRaw", "CM", "NSECM.txt");
  AddCounter("Market open", [this] { return market_open_ ? 1.0 : 0.0; });
  AddCounter("UnknownIndex", [this] { return static_cast<double>(unknown_indices_.Count()); }, CounterKind::Total);
  DeclareSurface(KnownCodes());
  routes_ = TNSEDispatch({
      {{6501}, [this](const TNSEMessage& m) { GeneralMessage(m.data); }},
      {{6511, 6571},
       [this](const TNSEMessage& m) {
         // Open and 6571 status messages mark the market open before MarketStatus runs, so later
         // index and depth messages are processed.
         market_open_ = true;
         MarketStatus(m.code, m.data, m.receive_time);
       }},
      {{6521, 6531}, [this](const TNSEMessage& m) { MarketStatus(m.code, m.data, m.receive_time); }},
      {{6581}, [this](const TNSEMessage& m) { AuctionStatus(m.data); }},
      {{7200}, {}, "NSE.MBO"},
      {{7201}, [this](const TNSEMessage& m) { MarketWatch(m.data); }, "NSE.RR", {&parse_round_robin}},
      {{7202}, [this](const TNSEMessage& m) { Ticker(m.data); }, "NSE.Ticker", {&parse_ticker}},
      {{7203},
       [this](const TNSEMessage& m) {
         // Industry indices seen before the market is open are ignored.
         if (market_open_) IndustryIndices(m.data);
       },
       "NSE.IndIndex"},
      {{7207},
       [this](const TNSEMessage& m) {
         if (market_open_) Indices(m.data, m.receive_time);
       },
       "NSE.Index"},
      {{7208}, [this](const TNSEMessage& m) { MarketByPrice(m.data); }, "NSE.MBP", {&market_open_, &parse_mbp}},
  });
  // Read and dropped.
  routes_.Drop({6582, 6541, 7210, 7305, 7320});
  for (const char* block : {"NSE.Process", "NSE.MBP", "NSE.TICKER", "NSE.RR", "NSE.IndIndex", "NSE.Index"})
    ProfileReset(block);
}

// Closes the raw and news dumps.
TFormParserNSECM::~TFormParserNSECM() {
  raw_dump_.Close();
  news_dump_.Close();
}

void TFormParserNSECM::BlockDone() { OnSignal("NSE", "datapacket.over."); }

void TFormParserNSECM::ParseMessage(const TNSEMessageHeader& header, std::span<const uint8_t> data,
                                    TDateTime receive_time) {
  CountMessage(header.transaction_code);
  NoteLogTime(header);
  // Until the market is known to be open, the time of day decides. The exchange message time is
  // used once a log time has been seen, otherwise the receive time. For example, 09:07:59 leaves
  // it closed, while 09:08:00 or 10:15 opens it.
  if (!market_open_) {
    const DateParts t = DecodeDateTime(LatestLogTime() > 0 ? MessageTime() : receive_time);
    if ((t.hour == 9 && t.minute >= 8) || t.hour >= 10) market_open_ = true;
  }
  Dispatch(routes_, header, data, receive_time);
}

void TFormParserNSECM::GeneralMessage(std::span<const uint8_t> data) {
  TNSEGeneralMessageWire m;
  // A short message is reported with the full record size. Both text fields are read at their
  // fixed widths.
  if (!Decode(data, m)) return ShortMessage(6501, sizeof m, data.size());
  LogNews(WireText({reinterpret_cast<const uint8_t*>(m.ActionCode), sizeof m.ActionCode}),
          WireText({reinterpret_cast<const uint8_t*>(m.Message), sizeof m.Message}));
}

void TFormParserNSECM::MarketStatus(int16_t code, std::span<const uint8_t> data, TDateTime receive_time) {
  TNSEMarketStatusWire m;
  if (!Decode(data, m)) return ShortMessage(code, sizeof m, data.size());
  const std::string text = TrimText(WireText({reinterpret_cast<const uint8_t*>(m.Message), sizeof m.Message}));
  LogLine("MarketStatus", FormatDateTime("hh:nn:ss ", receive_time) +
                              fmt::sprintf("%3d %3d %s", code, static_cast<int>(m.MarketType), text));
  LogNews("Status", text);
  // Only market type 0 (normal) and 3 (auction) lead to an OnMarketStatus call. Type 0 maps 6511
  // to open, 6521 to close and every other status code (6531, 6571) to preopen. Type 3 maps only
  // 6511 and 6521. The status time is Now(), and the last argument is 0 for 6571 and 10000
  // otherwise.
  const char* status = nullptr;
  if (m.MarketType == 0) {
    status = code == 6511 ? "nse.normal.open." : code == 6521 ? "nse.normal.close." : "nse.normal.preopen.";
  } else if (m.MarketType == 3) {
    status = code == 6511 ? "nse.auction.open." : code == 6521 ? "nse.auction.close." : nullptr;
  }
  if (status) OnMarketStatus('N', status, &m, Now(), code == 6571 ? 0 : 10000);
}

void TFormParserNSECM::AuctionStatus(std::span<const uint8_t> data) {
  TNSEAuctionStatusWire m;
  if (!Decode(data, m)) return ShortMessage(6581, sizeof m, data.size());
  // Auction status only becomes news; no status call is made.
  LogNews("AuctionStatus", WireText({reinterpret_cast<const uint8_t*>(m.Message), sizeof m.Message}));
}

void TFormParserNSECM::MarketByPrice(std::span<const uint8_t> data) {
  const int n = RecordsPresent(7208, data, sizeof(TNSEMBPRecordWire));
  const TDateTime message_time = MessageTime();
  TNSEMBPRecordWire record;
  TNSEMarketPicture picture;
  for (int i = 0; i < n; ++i) {
    // Records start after a two-byte prefix. For each record, its field updates are sent before
    // the converted picture, and one picture object is reused throughout.
    Decode(data.subspan(2 + static_cast<size_t>(i) * sizeof record), record);
    MarketPictureFields(record, message_time);
    ConvertMarketPicture(record, exch::kNseCash, message_time, picture);
    OnMarketPicture(picture);
  }
}

void TFormParserNSECM::Indices(std::span<const uint8_t> data, TDateTime receive_time) {
  const int n = RecordsPresent(7207, data, sizeof(TNSEIndexWire), kMaxIndices);
  const TDateTime message_time = MessageTime();
  TNSEIndexWire record;
  TNSEIndexRecord converted;
  for (int i = 0; i < n; ++i) {
    Decode(data.subspan(2 + static_cast<size_t>(i) * sizeof record), record);
    const std::string name = WireText({reinterpret_cast<const uint8_t*>(record.Name), sizeof record.Name});
    // Names are matched upper-cased and trimmed. An unknown name is logged only when
    // unknown_indices_.Note returns true.
    const TNSEIndexScrip* index = FindNSEIndex(UpperTrim(name));
    if (index) {
      ConvertIndex(record, index->scrip_no, receive_time, converted);
      OnIndex(converted);
    } else if (unknown_indices_.Note(name, receive_time)) {
      Log().Add(name);
    }
    // Field updates are sent for known and unknown names alike, with token 0 when the name has no
    // index entry.
    IndexFields(record, index ? index->field_token : 0, message_time);
  }
}

// Nothing is converted: each name goes to the log, followed by a "7203" line with the value cast
// to a 32-bit integer.
void TFormParserNSECM::IndustryIndices(std::span<const uint8_t> data) {
  const int n = RecordsPresent(7203, data, sizeof(TNSEIndustryIndexWire), kMaxIndices);
  TNSEIndustryIndexWire record;
  for (int i = 0; i < n; ++i) {
    Decode(data.subspan(2 + static_cast<size_t>(i) * sizeof record), record);
    const std::string name = WireText({reinterpret_cast<const uint8_t*>(record.Name), sizeof record.Name});
    Log().Add(name);
    LogLine("7203", fmt::sprintf("%s %d", name, static_cast<int32_t>(record.Value)));
  }
}

void TFormParserNSECM::Ticker(std::span<const uint8_t> data) {
  const int n = RecordsPresent(7202, data, sizeof(TNSETickerWire));
  // With no field receiver, nothing past the record count is read.
  if (!OnFieldUpdate) return;
  const TDateTime time = MessageTime();
  TNSETickerWire r;
  for (int i = 0; i < n; ++i) {
    Decode(data.subspan(2 + static_cast<size_t>(i) * sizeof r), r);
    // The fill price goes on as the exchange gives it, in paise.
    Field(r.Token, "FP", CountValue(r.FillPrice), time, 'T', &r);
    Field(r.Token, "FQ", CountValue(r.FillVolume), time, 'T', &r);
    // The market index value goes under the fixed token 20000 for every record, scaled as a price,
    // while fill price and quantity go under the record's token.
    Field(20000, "MI", PriceValue(r.IndexValue), time, 'T', &r);
  }
}

void TFormParserNSECM::MarketWatch(std::span<const uint8_t> data) {
  const int n = RecordsPresent(7201, data, sizeof(TNSEMarketWatchWire), kMaxMarketWatch);
  if (!OnFieldUpdate) return;
  const TDateTime time = MessageTime();
  // With five_levels set, three levels are sent, otherwise only the first. LR is sent once per
  // level sent, each time from that level's record.
  const int levels = five_levels ? 3 : 1;
  TNSEMarketWatchWire r;
  for (int i = 0; i < n; ++i) {
    Decode(data.subspan(2 + static_cast<size_t>(i) * sizeof r), r);
    for (int level = 1; level <= levels; ++level) {
      const TNSEMarketWatchLevelWire& l = r.Level[level - 1];
      Field(r.Token, TNSELevelCode('B', level).View(), PriceValue(l.BuyPrice), time, 'R', &r);
      Field(r.Token, TNSELevelCode('M', level).View(), CountValue(l.BuyVolume), time, 'R', &r);
      Field(r.Token, TNSELevelCode('O', level).View(), PriceValue(l.SellPrice), time, 'R', &r);
      Field(r.Token, TNSELevelCode('N', level).View(), CountValue(l.SellVolume), time, 'R', &r);
      Field(r.Token, "LR", PriceValue(l.LastTradedPrice), time, 'R', &r);
    }
  }
}

void TFormParserNSECM::MarketPictureFields(const TNSEMBPRecordWire& r, TDateTime time) {
  if (!OnFieldUpdate) return;
  // Asks for five depth levels with five_levels set, otherwise one, using the default scale. Each
  // callback becomes a Field call stamped with the message time.
  MarketByPriceFields(r, five_levels ? 5 : 1, TNSEFieldScale{},
                      [&](int32_t token, std::string_view code, int64_t value, char source, const void* record) {
                        Field(token, code, value, time, source, record);
                      });
}

void TFormParserNSECM::IndexFields(const TNSEIndexWire& r, int32_t field_token, TDateTime time) {
  if (!OnFieldUpdate) return;
  // Prices are scaled by PriceValue. For example, a close of 12345 paise becomes 1234500, which at
  // the fixed point of 10000 reads 123.45 rupees. MC carries only the high part of the market cap,
  // scaled as a count.
  Field(field_token, "PC", PriceValue(r.Close), time, 'I', &r);
  Field(field_token, "OP", PriceValue(r.Open), time, 'I', &r);
  Field(field_token, "HI", PriceValue(r.High), time, 'I', &r);
  Field(field_token, "LO", PriceValue(r.Low), time, 'I', &r);
  Field(field_token, "LR", PriceValue(r.Value), time, 'I', &r);
  Field(field_token, "YH", PriceValue(r.YearlyHigh), time, 'I', &r);
  Field(field_token, "YL", PriceValue(r.YearlyLow), time, 'I', &r);
  Field(field_token, "MC", CountValue(r.MarketCapHigh), time, 'I', &r);
}
