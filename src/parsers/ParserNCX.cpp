/*
 * Sets up the shared NSE packet framing with NCDEX values and decodes NCDEX messages by
 * transaction code. The constructor names the dump files, declares the known codes and builds a
 * dispatch table. Each parsed message is counted, its log time is noted, and it is then routed
 * through that table to one handler or dropped. General and status messages become news and log
 * lines. Open interest goes out once per record, and market-by-price records are converted and
 * sent one at a time, all stamped with MessageTime(). After each block, BlockDone raises OnSignal.
 */
#include "parsers/ParserNCX.h"

#include <fmt/printf.h>

#include "support/ByteReader.h"
#include "support/Clock.h"

// Built on the first call and returned by reference after that; the constructor hands it to
// DeclareSurface.
const std::vector<int>& TFormParserNCX::KnownCodes() {
  static const std::vector<int> codes = {6501, 6511, 6521, 6522, 6531, 6571, 7130,
                                         7201, 7202, 7207, 7208, 7210};
  return codes;
}

TNSEFramingRules TFormParserNCX::Rules() {
  TNSEFramingRules r;
  r.message_header_size = sizeof(TNSEShortMessageHeaderWire);
  r.check_bytes = 46;
  // One above check_bytes, so a packet needs more than 46 bytes before it is parsed.
  r.packet_bytes = 47;
  r.required_network_id = kNetworkId;
  r.plain_market_type = kPlainMarketType;
  r.log_plain_market_type = true;
  r.compressed_market_type = -1;
  // No operator choice here: three packets a block, whatever is left is dropped.
  r.passes_when_clearing = 3;
  r.passes_when_keeping = 3;
  r.keep_whole_units = false;
  r.removed_logged_always = true;
  r.removed_counted_always = true;
  r.parse_while_bytes = false;
  r.parse_from = 1;
  r.clear_switch = false;
  return r;
}

// Both dumps write to NCX.txt, but only the error dump gets the date pattern and save flag, and
// only it is attached to the component, under "Errors ".
TFormParserNCX::TFormParserNCX() : TNSEPacketParser("ParserNCX", "NCDEX Parser", Rules()) {
  SetMenu("NCDEX", "Parser");
  show = true;
  news_dump_.file_name = "NCX.txt";
  error_dump_.file_name = "NCX.txt";
  error_dump_.date_pattern = "yymmdd.hhnn";
  error_dump_.write_headers = false;
  error_dump_.roll_over = false;
  error_dump_.save = true;
  DeclareSurface(KnownCodes());
  // Round robin and ticker records produce nothing here; only their time is taken.
  routes_ = TNSEDispatch({
      {{6501}, [this](const TNSEMessage& m) { GeneralMessage(m.data); }},
      {{6511, 6521, 6522, 6531, 6571}, [this](const TNSEMessage& m) { MarketStatus(m.code, m.data); }},
      {{7130}, [this](const TNSEMessage& m) { OpenInterest(m.data); }, "NCX.OInt"},
      {{7201}, {}, "NCX.RR", {&parse_round_robin}},
      {{7202}, {}, "NCX.Ticker", {&parse_ticker}},
      {{7208}, [this](const TNSEMessage& m) { MarketByPrice(m.data); }, "NCX.MBP", {&parse_mbp}},
  });
  // 7207, the NCDEXAGRI index: nothing is made of it.
  routes_.Drop({7207, 7210});
  error_dump_.AttachTo(*this, "Errors ");
  for (const char* block : {"NCX.Process", "NCX.MBP", "NCX.TICKER", "NCX.RR", "NCX.OInt"}) ProfileReset(block);
}

// Both dump files are closed here, the error dump first.
TFormParserNCX::~TFormParserNCX() {
  error_dump_.Close();
  news_dump_.Close();
}

// Copies the newest log line into the error dump, so this relies on the base call having just
// appended that line to Log().Lines().
void TFormParserNCX::LogLine(const std::string& name, const std::string& text) {
  TNSEPacketParser::LogLine(name, text);
  error_dump_.WriteLine(Log().Lines().back());
}

void TFormParserNCX::BlockDone() { OnSignal("NCX", "datapacket.over."); }

// Counting comes before dispatch, so dropped codes and codes with no handler (7201, 7202) are
// still counted and their headers still pass through NoteLogTime.
void TFormParserNCX::ParseMessage(const TNSEMessageHeader& header, std::span<const uint8_t> data,
                                  TDateTime receive_time) {
  CountMessage(header.transaction_code);
  NoteLogTime(header);
  Dispatch(routes_, header, data, receive_time);
}

// A message that does not decode into the wire record is reported with 38 as the expected size and
// its real size, then ignored.
void TFormParserNCX::GeneralMessage(std::span<const uint8_t> data) {
  TNCXGeneralMessageWire m;
  if (!Decode(data, m)) return ShortMessage(6501, 38, data.size());
  LogNews(FieldText(m.ActionCode), FieldText(m.Message));
}

// Serves all five status codes; the code is used only in the short-message report. The trimmed
// text is logged with the market kind, symbol, series, flags and length, and is also filed as
// "Status" news.
void TFormParserNCX::MarketStatus(int16_t code, std::span<const uint8_t> data) {
  TNCXMarketStatusWire m;
  if (!Decode(data, m)) return ShortMessage(code, 38, data.size());
  const std::string text = TrimText(FieldText(m.Message));
  LogLine("StatusNews", fmt::sprintf("%3d %s %s %d %d %d %s", m.MarketKind, FieldText(m.Symbol), FieldText(m.Series),
                                     m.Flag1, m.Flag2, m.MessageLength, text));
  LogNews("Status", text);
}

// The count rounds down, so trailing bytes short of a record are ignored and an empty message does
// nothing. Each subspan still holds at least one whole record, and every record shares one
// MessageTime().
void TFormParserNCX::OpenInterest(std::span<const uint8_t> data) {
  const size_t n = data.size() / sizeof(TNCXOpenInterestWire);
  const TDateTime time = MessageTime();
  TNCXOpenInterestWire r;
  for (size_t i = 0; i < n; ++i) {
    Decode(data.subspan(i * sizeof r), r);
    OnOpenInterest(r.Token, r.OpenInterest, time);
  }
}

// A big-endian 16-bit record count comes first, and the records follow back to back from byte 2.
// For example, a count of 3 needs 2 plus 3 record sizes; a message too short for the count itself
// also fails Ok().
void TFormParserNCX::MarketByPrice(std::span<const uint8_t> data) {
  TByteReader count(data);
  const size_t m = count.BE16();
  // A message short of what it announces is dropped whole.
  if (!count.Ok() || data.size() < 2 + m * sizeof(TNCXMBPRecordWire))
    return ShortMessage(7208, 2 + m * sizeof(TNCXMBPRecordWire), data.size(), false);
  const TDateTime time = MessageTime();
  TNCXMBPRecordWire record;
  // The same picture and order-count objects are passed to every conversion and every emit in this
  // loop.
  TIMLUsableMarketPicture picture;
  TNCXOrderCounts orders;
  for (size_t i = 0; i < m; ++i) {
    Decode(data.subspan(2 + i * sizeof record), record);
    ConvertNCXMarketPicture(record, time, picture, orders);
    OnMarketPicture(picture, orders);
  }
}
