#include "support/DateTime.h"

#include <cmath>
#include <ctime>

namespace {

// Days from 1970-01-01 for a proleptic Gregorian civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kDelphiEpochToUnixDays = 25569;  // 1899-12-30 .. 1970-01-01

std::string Pad(int v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                       kDelphiEpochToUnixDays;
  const double ms = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond;
  return static_cast<double>(days) + ms / kMsPerDay;
}

DateParts DecodeDateTime(TDateTime t) {
  // Round to the millisecond first so 09:15:00 never shows as 09:14:59.999.
  const int64_t total_ms = static_cast<int64_t>(std::llround(t * kMsPerDay));
  int64_t days = total_ms / 86400000;
  int64_t ms = total_ms % 86400000;
  if (ms < 0) { ms += 86400000; days -= 1; }
  DateParts p;
  CivilFromDays(days - kDelphiEpochToUnixDays, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

int DateOf(TDateTime t) {
  const DateParts p = DecodeDateTime(t);
  return static_cast<int>(DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) +
                          kDelphiEpochToUnixDays);
}

std::string FormatDateTime(const std::string& pattern, TDateTime t) {
  const DateParts p = DecodeDateTime(t);
  std::string out;
  size_t i = 0;
  auto starts = [&](const char* tok) { return pattern.compare(i, std::char_traits<char>::length(tok), tok) == 0; };
  while (i < pattern.size()) {
    if (starts("yyyy")) { out += Pad(p.year, 4); i += 4; }
    else if (starts("yy")) { out += Pad(p.year % 100, 2); i += 2; }
    else if (starts("mm")) { out += Pad(p.month, 2); i += 2; }
    else if (starts("dd")) { out += Pad(p.day, 2); i += 2; }
    else if (starts("hh")) { out += Pad(p.hour, 2); i += 2; }
    else if (starts("nn")) { out += Pad(p.minute, 2); i += 2; }
    else if (starts("ss")) { out += Pad(p.second, 2); i += 2; }
    else if (starts("zzz")) { out += Pad(p.millisecond, 3); i += 3; }
    else { out += pattern[i]; ++i; }
  }
  return out;
}

TDateTime LocalFromUnixMs(int64_t unix_ms) {
  const time_t secs = static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  const int ms = static_cast<int>(unix_ms - static_cast<int64_t>(secs) * 1000);
  struct tm lt {};
  localtime_r(&secs, &lt);
  return EncodeDateTime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
}

int64_t UnixMsFromLocal(TDateTime t) {
  const DateParts p = DecodeDateTime(t);
  struct tm lt {};
  lt.tm_year = p.year - 1900;
  lt.tm_mon = p.month - 1;
  lt.tm_mday = p.day;
  lt.tm_hour = p.hour;
  lt.tm_min = p.minute;
  lt.tm_sec = p.second;
  lt.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&lt)) * 1000 + p.millisecond;
}
