#include "parsers/ParserNCX.h"

#include <exception>

#include <fmt/printf.h>

#include "support/ByteReader.h"
#include "support/Clock.h"

const std::vector<int>& TFormParserNCX::KnownCodes() {
  static const std::vector<int> codes = {6501, 6511, 6521, 6522, 6531, 6571, 7130,
                                         7201, 7202, 7207, 7208, 7210};
  return codes;
}

TNSEFramingRules TFormParserNCX::Rules() {
  TNSEFramingRules r;
  r.message_header_size = sizeof(TNSEShortMessageHeaderWire);
  r.check_bytes = 46;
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
  error_dump_.AttachTo(*this, "Errors ");
  for (const char* block : {"NCX.Process", "NCX.MBP", "NCX.TICKER", "NCX.RR", "NCX.OInt"}) ProfileReset(block);
}

TFormParserNCX::~TFormParserNCX() {
  error_dump_.Close();
  news_dump_.Close();
}

void TFormParserNCX::LogLine(const std::string& name, const std::string& text) {
  TNSEPacketParser::LogLine(name, text);
  error_dump_.WriteLine(Log().Lines().back());
}

void TFormParserNCX::BlockDone() { OnSignal("NCX", "datapacket.over."); }

void TFormParserNCX::ParseMessage(const TNSEMessageHeader& header, std::span<const uint8_t> data,
                                  TDateTime /*receive_time*/) {
  CountMessage(header.transaction_code);
  NoteLogTime(header);
  try {
    Dispatch(header, data);
  } catch (const std::exception& e) {
    LogLine(std::to_string(header.transaction_code), std::string("Exception ") + e.what());
  }
}

void TFormParserNCX::Dispatch(const TNSEMessageHeader& header, std::span<const uint8_t> data) {
  const int16_t code = header.transaction_code;
  switch (code) {
    case 6501:
      GeneralMessage(data);
      break;
    case 6511:
    case 6521:
    case 6522:
    case 6531:
    case 6571:
      MarketStatus(code, data);
      break;
    case 7130: {
      const ProfileScope scope("NCX.OInt");
      OpenInterest(data);
      break;
    }
    case 7201:
      // Round robin and ticker records produce nothing here; only their time is taken.
      if (parse_round_robin) {
        const ProfileScope scope("NCX.RR");
      }
      break;
    case 7202:
      if (parse_ticker) {
        const ProfileScope scope("NCX.Ticker");
      }
      break;
    case 7207:  // the NCDEXAGRI index: nothing is made of it
    case 7210:
      break;
    case 7208:
      if (parse_mbp) {
        const ProfileScope scope("NCX.MBP");
        MarketByPrice(data);
      }
      break;
    default:
      CountUnknown(header, data.size());
  }
}

void TFormParserNCX::GeneralMessage(std::span<const uint8_t> data) {
  TNCXGeneralMessageWire m;
  if (!Decode(data, m)) return ShortMessage(6501, 38, data.size());
  LogNews(FieldText(m.ActionCode), FieldText(m.Message));
}

void TFormParserNCX::MarketStatus(int16_t code, std::span<const uint8_t> data) {
  TNCXMarketStatusWire m;
  if (!Decode(data, m)) return ShortMessage(code, 38, data.size());
  const std::string text = TrimText(FieldText(m.Message));
  LogLine("StatusNews", fmt::sprintf("%3d %s %s %d %d %d %s", m.MarketKind, FieldText(m.Symbol), FieldText(m.Series),
                                     m.Flag1, m.Flag2, m.MessageLength, text));
  LogNews("Status", text);
}

void TFormParserNCX::OpenInterest(std::span<const uint8_t> data) {
  const size_t n = data.size() / sizeof(TNCXOpenInterestWire);
  const TDateTime time = MessageTime();
  TNCXOpenInterestWire r;
  for (size_t i = 0; i < n; ++i) {
    Decode(data.subspan(i * sizeof r), r);
    OnOpenInterest(r.Token, r.OpenInterest, time);
  }
}

void TFormParserNCX::MarketByPrice(std::span<const uint8_t> data) {
  TByteReader count(data);
  const size_t m = count.BE16();
  // A message short of what it announces is dropped whole.
  if (!count.Ok() || data.size() < 2 + m * sizeof(TNCXMBPRecordWire))
    return ShortMessage(7208, 2 + m * sizeof(TNCXMBPRecordWire), data.size(), false);
  const TDateTime time = MessageTime();
  TNCXMBPRecordWire record;
  TIMLUsableMarketPicture picture;
  TNCXOrderCounts orders;
  for (size_t i = 0; i < m; ++i) {
    Decode(data.subspan(2 + i * sizeof record), record);
    ConvertNCXMarketPicture(record, time, picture, orders);
    OnMarketPicture(picture, orders);
  }
}
