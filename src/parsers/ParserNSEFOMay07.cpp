/*
 * Configures the NSE futures-and-options feed on TNSEDerivativesParser. Its framing uses the full
 * message header and kMarketType for both plain and compressed packets, and its feed settings give
 * the prefixes, letters, known and ignored codes, and file names. Converted market pictures go out
 * through OnMarketPicture, and ticker open interest goes out with its high and low.
 */
#include "parsers/ParserNSEFOMay07.h"

#include "parsers/NSEFOStructuresConversions.h"

namespace {

TNSEFramingRules FORules() {
  TNSEFramingRules r;
  r.message_header_size = sizeof(TNSEMessageHeaderWire);
  r.check_bytes = 48;
  r.packet_bytes = 49;  // a packet is parsed only with more than 48 bytes
  r.plain_market_type = TFormParserNSEFO::kMarketType;
  r.log_plain_market_type = false;  // another market's plain sub-packet passes in silence
  r.compressed_market_type = TFormParserNSEFO::kMarketType;
  r.log_last_code = true;
  return r;
}

TNSEDerivativesFeed FOFeed() {
  TNSEDerivativesFeed f;
  f.block_prefix = "NFO";
  f.status_prefix = "nfo";
  f.field_letter = 'F';
  f.status_letter = 'F';
  f.show_codes = true;
  // Every ignored code is also listed in known_codes.
  f.ignored_codes = {6541, 7211, 7732, 7733};
  f.known_codes = {6501, 6511, 6521, 6522, 6531, 6541, 6571, 7130, 7201, 7202, 7207, 7208, 7210, 7211, 7732, 7733};
  f.menu = "NSE-FO";
  f.save_setting = "FOSaveRaw";
  f.raw_prefix = "FO";
  f.news_file = "NSEFO.txt";
  return f;
}

}  // namespace

TFormParserNSEFO::TFormParserNSEFO() : TNSEDerivativesParser("ParserNSEFO", "NSE Parser[FO]", FORules(), FOFeed()) {}

void TFormParserNSEFO::MarketPicture(const TNSEFOMBPRecordWire& record, TDateTime message_time) {
  TNSEMarketPicture picture;
  ConvertFOMarketPicture(record, message_time, picture);
  OnMarketPicture(picture);
}

// High and low are passed on here, where the currency feed drops them.
void TFormParserNSEFO::TickerOpenInterest(int32_t token, int32_t oi, int32_t high, int32_t low, TDateTime time) {
  OnOpenInterestRange(token, oi, high, low, time);
}
