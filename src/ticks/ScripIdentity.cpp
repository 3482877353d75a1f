#include "ticks/ScripIdentity.h"

#include <cmath>
#include <iterator>

namespace {

// "CNX DIVIDEND OPPT" was given "CNX 200"'s number: the first name keeps
// it, the second finds no entry.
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

constexpr int32_t kBseIndexScrips[] = {13456, 13457, 13458, 13460, 13461, 13462, 13463, 13464,
                                       13465, 13467, 13466, 44155, 33266, 33267, 33268, 48967,
                                       49017, 13468, 35727, 13459, 38739, 8500};

bool NumberHeldEarlier(const TNSEIndexScrip* entry) {
  for (const TNSEIndexScrip* e = std::begin(kIndexScrips); e != entry; ++e)
    if (e->scrip_no == entry->scrip_no) return true;
  return false;
}

}  // namespace

const TNSEIndexScrip* NSEIndexScrips(size_t& count) {
  count = std::size(kIndexScrips);
  return kIndexScrips;
}

const TNSEIndexScrip* FindNSEIndex(const std::string& name) {
  for (const TNSEIndexScrip& entry : kIndexScrips)
    if (name == entry.name) return NumberHeldEarlier(&entry) ? nullptr : &entry;
  return nullptr;
}

int32_t BseIndexScripNo(int32_t index_code) {
  if (index_code < 1 || index_code > static_cast<int32_t>(std::size(kBseIndexScrips))) return 0;
  return kBseIndexScrips[index_code - 1];
}

bool TUnknownIndexNote::Note(const std::string& key, TDateTime when) {
  ++count_;
  const int64_t day = static_cast<int64_t>(std::floor(when));
  if (day != day_) {
    day_ = day;
    seen_.clear();
  }
  return seen_.insert(key).second;
}
