#include "store/Tick2Record.h"

#include <fmt/printf.h>

#include <cmath>
#include <exception>

namespace {

constexpr int32_t kSecondsPerDay = 86400;

// A letter of the record as text; bytes that would garble a log line show as '?'.
std::string Letter(uint8_t c) { return std::string(1, (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?'); }
std::string Letter(char c) { return Letter(static_cast<uint8_t>(c)); }

std::string WeekdayName(TDateTime t) {
  static const char* const kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Day 0 (1899-12-30) was a Saturday.
  const int days = DateOf(t);
  return kNames[((days + 6) % 7 + 7) % 7];
}

std::string BodyText(const Tick2& t) {
  using namespace tick2;
  switch (t.Kind) {
    case 'T':
      return fmt::sprintf("%9.4f %7d %8u %s", t.GetF32(kTradePrice), t.GetI32(kTradeQty), t.GetU32(kTradeVolume),
                          Letter(t.GetU8(kTradeFlag)));
    case 'Z':
      return fmt::sprintf("%9.4f %7d %10.0f %s", t.GetF32(kTradePrice), t.GetI32(kTradeQty),
                          t.GetF32(kTradeVolume), Letter(t.GetU8(kTradeFlag)));
    case 'Q':
      return fmt::sprintf("%s %1d %9.4f %7d %4d", Letter(t.GetU8(kQSide)), t.GetU8(kQLevel), t.GetF32(kQPrice),
                          t.GetI32(kQQty), t.GetI16(kQOrders));
    case '1': case '2': case '3': case '4': case '5':
      return fmt::sprintf("%7d %9.4f %9.4f %7d", t.GetU16(kBidQty), t.GetF32(kBidPrice), t.GetF32(kOfferPrice),
                          t.GetU16(kOfferQty));
    case 'D':
      return fmt::sprintf("%9.4f %9.4f %9.4f ", t.GetF32(kOpen), t.GetF32(kHigh), t.GetF32(kLow));
    case 'P':
      return fmt::sprintf("%9.4f %7d %7d ", t.GetF32(kAvgPrice), t.GetI32(kTotalBuy), t.GetI32(kTotalSell));
    case 'I':
      return fmt::sprintf("%7d ", t.GetI32(kOpenInt));
    case 'C':
      return fmt::sprintf("%9.4f %9.4f ", t.GetF32(11), t.GetF32(kClosePrice));
    case 'X':
      return fmt::sprintf("%8d %9.0f ", t.GetI32(kValueTrades), static_cast<double>(t.GetI64(kValue)) / 10000.0);
    default:
      return {};
  }
}

}  // namespace

void InitTick2(Tick2& t, char exchange) {
  std::memset(&t, 0, sizeof t);
  t.Exchange = exchange;
  t.Source = 'R';
}

int32_t DateTimeToTickTime(TDateTime d) {
  if (!(d > kTickEpoch) || !std::isfinite(d)) return 0;
  const double whole = std::trunc(d);
  // Ties to even: the default rounding mode of nearbyint.
  const double second_of_day = std::nearbyint((d - whole) * kSecondsPerDay);
  // 32-bit arithmetic, as the record's field: far dates wrap instead of overflowing.
  const uint32_t days = static_cast<uint32_t>(std::fmod(whole - kTickEpoch, 4294967296.0));
  return static_cast<int32_t>(days * static_cast<uint32_t>(kSecondsPerDay) + static_cast<uint32_t>(second_of_day));
}

TDateTime TickTimeToDateTime(int32_t t) { return t / static_cast<double>(kSecondsPerDay) + kTickEpoch; }

int32_t TickDay(int32_t t) {
  return t >= 0 ? t / kSecondsPerDay : -((-(static_cast<int64_t>(t)) + kSecondsPerDay - 1) / kSecondsPerDay);
}

int32_t TickDayStart(int32_t t) { return static_cast<int32_t>(static_cast<int64_t>(TickDay(t)) * kSecondsPerDay); }

std::string TickKindLabel(const Tick2& t) {
  switch (t.Kind) {
    case 'T':
      return "T ";
    case 'Q':
      return std::string(1, static_cast<char>(t.GetU8(tick2::kQSide))) + std::to_string(t.GetU8(tick2::kQLevel));
    case '1': case '2': case '3': case '4': case '5':
      return std::string("Q") + t.Kind;
    default:
      return std::string(1, t.Kind) + " ";
  }
}

std::string TickToText(const Tick2& t) {
  try {
    const TDateTime when = TickTimeToDateTime(t.TickTime());
    std::string text = fmt::sprintf("%s %s %5d %s ", Letter(t.Exchange), Letter(t.Source), t.ScripNo(), Letter(t.Kind));
    text += WeekdayName(when) + FormatDateTime(" dd hh:nn:ss", when);
    const std::string body = BodyText(t);
    if (!body.empty()) text += " " + body;
    return text;
  } catch (const std::exception& e) {
    return e.what();
  }
}
