#include "parsers/ParserNSECurFut.h"

#include "parsers/NSEFOStructuresConversions.h"

namespace {

TNSEFramingRules CurrencyRules() {
  TNSEFramingRules r;
  r.message_header_size = sizeof(TNSEShortMessageHeaderWire);
  r.check_bytes = 46;
  r.packet_bytes = 47;  // more than 46
  r.plain_market_type = TFormParserNSECurFut::kMarketType;
  r.log_plain_market_type = true;
  r.compressed_market_type = TFormParserNSECurFut::kMarketType;
  r.keep_whole_units = false;        // what is left is dropped, whole units or not
  r.removed_counted_always = true;
  r.parse_while_bytes = false;       // one run per block
  r.parse_from = 0;
  r.log_last_code = true;
  return r;
}

TNSEDerivativesFeed CurrencyFeed() {
  TNSEDerivativesFeed f;
  f.block_prefix = "NCF";
  f.status_prefix = "NCF";
  f.field_letter = 'U';
  f.status_letter = 'F';
  f.show_codes = false;
  f.ignored_codes = {7207};
  f.known_codes = {6501, 6511, 6521, 6522, 6531, 6541, 6571, 7130, 7201, 7202, 7207, 7208, 7210};
  // Field updates carry the exchange's integer (depth prices ten times it),
  // with no upper bound on "PC" and "OP".
  f.scale = TNSEFieldScale{1, 10, 0};
  f.menu = "NSE-CF";
  f.save_setting = "CFSaveRaw";
  f.raw_prefix = "CF";
  f.news_file = "NSECF.txt";
  return f;
}

}  // namespace

TFormParserNSECurFut::TFormParserNSECurFut()
    : TNSEDerivativesParser("ParserNSECurFut", "NSE Parser[Cur]", CurrencyRules(), CurrencyFeed()) {}

void TFormParserNSECurFut::MarketPicture(const TNSEFOMBPRecordWire& record, TDateTime message_time) {
  TIMLUsableMarketPicture picture;
  TNSECFOrderCounts counts;
  ConvertCurrencyMarketPicture(record, message_time, picture, counts);
  OnMarketPicture(picture, counts);
}

void TFormParserNSECurFut::TickerOpenInterest(int32_t token, int32_t oi, int32_t, int32_t, TDateTime time) {
  OnOpenInterest(token, oi, time);
}
