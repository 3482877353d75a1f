/*
 * Turns one Tick2 record into either a text line or a JSON object. DecodedFields reads the
 * kind-specific fields at the tick2 offsets and feeds both outputs. ValuesText walks its keys,
 * skips the three naming fields and writes prices again through PriceText. PrintRecord uses
 * ValuesText in text mode, and in JSON mode appends DecodedFields after the raw fields. Text mode
 * keeps a function-static date shared by every call, so a column header is printed only when a
 * record's day differs from the day of the record printed before it.
 */
#include "TickPrint.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstdio>

#include "ticks/RealTimeStructures.h"

namespace {

// An exchange code with no name falls back to the code character itself, so 'Q' gives "Q".
std::string ExchangeName(char exchange) {
  switch (exchange) {
    case exch::kNseCash: return "NSE Cash";
    case exch::kNseFO: return "NSE F&O";
    case exch::kNseCurrency: return "NSE Currency";
    case exch::kBse: return "BSE";
    case exch::kBseIndex: return "BSE Index";
    case exch::kMcx: return "MCX";
    case exch::kNcdex: return "NCDEX";
    default: return std::string(1, exchange);
  }
}

// 'T' and 'Z' both count as trades and the five digits as best bid/offer levels; any other letter
// gives "other", and DecodedFields then adds no value fields for it.
std::string KindName(char kind) {
  switch (kind) {
    case 'T': case 'Z': return "trade";
    case 'Q': return "depth";
    case '1': case '2': case '3': case '4': case '5': return "best bid/offer";
    case 'D': return "day range";
    case 'P': return "average price";
    case 'I': return "open interest";
    case 'C': return "previous close";
    case 'X': return "traded value";
    default: return "other";
  }
}

// Any byte outside printable ASCII (0x20 to 0x7E) becomes '?', so a raw byte never puts a control
// character into the text columns or the JSON strings.
std::string Printable(char c) { return std::string(1, (c >= 0x20 && c < 0x7F) ? c : '?'); }

// Only trailing spaces go; leading spaces stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A trade's flag letter: who traded (B, S) or what it made (T a trade, O/H/L the day's open, high, low).
std::string Side(const Tick2& t) {
  // Only 'B' and 'S' give a side; every other flag gives an empty string, which DecodedFields
  // reads as "no side key".
  const char flag = static_cast<char>(t.GetU8(tick2::kTradeFlag));
  if (flag == 'B') return "buy";
  if (flag == 'S') return "sell";
  return "";
}

}  // namespace

std::string PriceText(char exchange, float price) {
  // The digit count is a nested format argument: with two digits 2420.6499f prints "2420.65", with
  // four (currency) it prints "2420.6499".
  return fmt::format("{:.{}f}", static_cast<double>(price), exchange == exch::kNseCurrency ? 4 : 2);
}

nlohmann::ordered_json DecodedFields(const Tick2& t) {
  using namespace tick2;
  const char e = t.Exchange;
  // ordered_json keeps insertion order, so the keys set below come out in this order in the JSON
  // line and in ValuesText.
  nlohmann::ordered_json j = {{"exchange_name", ExchangeName(e)}, {"kind_name", KindName(t.Kind)}};
  const TDateTime when = TickTimeToDateTime(t.TickTime());
  j["iso_time"] = FormatDateTime("yyyy-mm-dd", when) + "T" + FormatDateTime("hh:nn:ss", when);
  // Each price goes through PriceText and back through stod, so the JSON number is the rounded
  // one: 2420.6499f becomes 2420.65, not the float's full value.
  auto price = [&](size_t at) { return std::stod(PriceText(e, t.GetF32(at))); };
  switch (t.Kind) {
    case 'T':
    case 'Z':
      j["price"] = price(kTradePrice);
      j["quantity"] = t.GetI32(kTradeQty);
      // The same offset is read as an unsigned integer for 'T' and as a float for 'Z'.
      if (t.Kind == 'T') j["volume"] = t.GetU32(kTradeVolume);
      else j["volume"] = static_cast<double>(t.GetF32(kTradeVolume));
      j["flag"] = Printable(static_cast<char>(t.GetU8(kTradeFlag)));
      if (!Side(t).empty()) j["side"] = Side(t);
      break;
    case 'Q':
      // Any side byte other than 'B' is reported as "sell".
      j["side"] = t.GetU8(kQSide) == 'B' ? "buy" : "sell";
      j["level"] = t.GetU8(kQLevel);
      j["price"] = price(kQPrice);
      j["quantity"] = t.GetI32(kQQty);
      j["orders"] = t.GetI16(kQOrders);
      break;
    case '1': case '2': case '3': case '4': case '5':
      j["bid_price"] = price(kBidPrice);
      j["bid_quantity"] = t.GetU16(kBidQty);
      j["offer_price"] = price(kOfferPrice);
      j["offer_quantity"] = t.GetU16(kOfferQty);
      break;
    case 'D':
      j["open"] = price(kOpen);
      j["high"] = price(kHigh);
      j["low"] = price(kLow);
      break;
    case 'P':
      j["price"] = price(kAvgPrice);
      j["total_buy"] = t.GetI32(kTotalBuy);
      j["total_sell"] = t.GetI32(kTotalSell);
      break;
    case 'I':
      j["open_interest"] = t.GetI32(kOpenInt);
      break;
    case 'C':
      j["price"] = price(kClosePrice);
      break;
    case 'X':
      j["trades"] = t.GetI32(kValueTrades);
      // The value is an integer scaled by 10000: 123450000 becomes 12345.0.
      j["value"] = static_cast<double>(t.GetI64(kValue)) / 10000.0;
      break;
    default:
      break;
  }
  return j;
}

std::string ValuesText(const Tick2& t) {
  const nlohmann::ordered_json j = DecodedFields(t);
  std::string out;
  for (const auto& [key, value] : j.items()) {
    // These three are skipped because the text line already has exchange, kind and time columns.
    if (key == "exchange_name" || key == "kind_name" || key == "iso_time") continue;
    if (!out.empty()) out += ' ';
    // Prices again at the exchange's precision: a JSON number drops the trailing zero.
    const bool is_price = key == "price" || key.ends_with("_price") || key == "open" || key == "high" || key == "low";
    // Prices are padded again to the exchange's digits (2420.5 prints as "2420.50"), strings are
    // written bare without quotes, and other values as their JSON text.
    out += key + "=" + (is_price ? PriceText(t.Exchange, value.get<float>()) : value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

void PrintRecord(const Tick2& t, int64_t seq, const char* source_key, const std::string& source, bool json,
                 const char* synthetic) {
  if (!json) {
    // This is static, so it persists across calls: the header prints before the first record and
    // again whenever a record's date differs from the last one's, even if the date goes backwards.
    static std::string date;
    const TDateTime when = TickTimeToDateTime(t.TickTime());
    const std::string day = FormatDateTime("yyyy-mm-dd", when);
    if (day != date) {
      date = day;
      std::printf("# times on %s; SEQNO is what --from resumes after\n", day.c_str());
      std::printf("%-10s %-4s %8s %-5s %-8s %s\n", "SEQNO", "EXCH", "SCRIP", "KIND", "TIME", "VALUES");
    }
    // The mark is appended in brackets, for example " [ohl]". The temporary string lives to the
    // end of the printf call, so its c_str stays valid.
    std::printf("%-10lld %-4s %8d %-5s %-8s %s%s\n", static_cast<long long>(seq), Printable(t.Exchange).c_str(),
                t.ScripNo(), Trimmed(TickKindLabel(t)).c_str(), FormatDateTime("hh:nn:ss", when).c_str(),
                ValuesText(t).c_str(), synthetic != nullptr ? (std::string(" [") + synthetic + "]").c_str() : "");
    return;
  }
  std::string hex;
  // Two lowercase hex digits per byte, giving 2 × kSize characters.
  for (size_t i = 0; i < tick2::kSize; ++i) hex += fmt::sprintf("%02x", t.Bytes()[i]);
  nlohmann::ordered_json j = {{source_key, source},
                      {"seq", seq},
                      {"exchange", Printable(t.Exchange)},
                      {"time", t.TickTime()},
                      {"scrip", t.ScripNo()},
                      {"kind", Printable(t.Kind)},
                      {"label", Trimmed(TickKindLabel(t))},
                      {"text", TickToText(t)},
                      {"hex", hex}};
  const nlohmann::ordered_json decoded = DecodedFields(t);
  // The decoded keys are added after the raw ones in the same object.
  for (const auto& [key, value] : decoded.items()) j[key] = value;
  if (synthetic != nullptr) j["synthetic"] = synthetic;
  // An indent of -1 keeps the object on one line. The replace handler puts U+FFFD in place of
  // invalid UTF-8, for example in the record text, instead of throwing.
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}
