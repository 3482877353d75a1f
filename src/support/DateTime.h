#pragma once
// Date-times as the system keeps them: days since 1899-12-30 with the time of
// day as the fraction, in local time (the process's TZ).
#include <cstdint>
#include <string>

using TDateTime = double;

struct DateParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

constexpr double kMsPerDay = 86400000.0;

TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);
DateParts DecodeDateTime(TDateTime t);
// Whole days (the date part), for comparing calendar days.
int DateOf(TDateTime t);

// Delphi-style patterns: yyyy yy mm dd hh nn ss zzz; other characters are copied.
std::string FormatDateTime(const std::string& pattern, TDateTime t);

// Conversions between a Unix time (seconds, UTC) and local TDateTime.
TDateTime LocalFromUnixMs(int64_t unix_ms);
int64_t UnixMsFromLocal(TDateTime t);
