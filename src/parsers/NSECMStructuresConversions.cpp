#include "parsers/NSECMStructuresConversions.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "parsers/NSEPacketFraming.h"

namespace {

constexpr TNSEIndexScrip kIndexScrips[] = {
    {"S&P CNX NIFTY", 8699, 20000},     {"CNX IT", 51316, 20008},          {"CNX NIFTY JUNIOR", 8696, 20001},
    {"S&P CNX DEFTY", 8698, 20002},     {"BANK NIFTY", 35466, 20009},      {"CNX MIDCAP", 58145, 20004},
    {"S&P CNX 500", 8697, 20003},       {"CNX 100", 33805, 20011},         {"NIFTY MIDCAP 50", 57957, 20010},
    {"CNX INFRA", 808931, 0},           {"CNX REALTY", 808930, 0},         {"INDIA VIX", 124529, 0},
    {"CNX ENERGY", 733208, 0},          {"CNX FMCG", 733209, 0},           {"CNX MNC", 733210, 0},
    {"CNX PHARMA", 733211, 0},          {"CNX PSE", 733212, 0},            {"CNX PSU BANK", 733213, 0},
    {"CNX SERVICE", 733214, 0},         {"CNX AUTO", 1071127, 0},          {"CNX METAL", 1071128, 0},
    {"CNX MEDIA", 1071129, 0},          {"CNX SMALLCAP", 1071130, 0},      {"CNX 200", 1071131, 0},
    {"CNX DIVIDEND OPPT", 1071131, 0},  {"CNX COMMODITIES", 1282455, 0},   {"CNX CONSUMPTION", 1282456, 0},
    {"CNX FINANCE", 1282457, 0},        {"NIFTY DIVIDEND", 1285010, 0},
};

}  // namespace

const TNSEIndexScrip* NSEIndexScrips(size_t& count) {
  count = std::size(kIndexScrips);
  return kIndexScrips;
}

const TNSEIndexScrip* FindNSEIndex(const std::string& name) {
  const std::string key = UpperTrim(name);
  for (const TNSEIndexScrip& entry : kIndexScrips)
    if (key == entry.name) return &entry;
  return nullptr;
}

TDateTime NSETimeToDateTime(int32_t seconds) { return TNSEPacketParser::kBaseDate + seconds / 86400.0; }

int32_t RoundToInt32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

int64_t NSETradedValue(int32_t average_paise, int64_t volume) {
  // paise x volume / 100 x 10000 is paise x volume x 100: exact in 128 bits.
  const __int128 v = static_cast<__int128>(average_paise) * volume * 100;
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

void ConvertMarketPicture(const TNSEMBPRecordWire& in, char exchange, TDateTime message_time, TNSEMarketPicture& out) {
  ConvertMBPRecord(in, exchange, message_time, out);
}

void ConvertIndex(const TNSEIndexWire& in, int32_t scrip_no, TDateTime receive_time, TNSEIndexRecord& out) {
  std::memset(&out, 0, sizeof out);
  out.Letter = 'N';
  out.ScripNo = scrip_no;
  out.DateTime = receive_time;
  out.Close = PaiseToRupees(in.Close);
  out.Open = PaiseToRupees(in.Open);
  out.High = PaiseToRupees(in.High);
  out.Low = PaiseToRupees(in.Low);
  out.Value = PaiseToRupees(in.Value);
}
