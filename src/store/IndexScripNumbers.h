#pragma once
// The fixed scrip numbers of the exchanges' indices. Index records carry a
// name (NSE) or a code (BSE), never a token, so their numbers are not in any
// master: this is the one table of them, read by the feed builders and by the
// demo masters alike.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

struct TNSEIndexScrip {
  const char* name;
  int32_t scrip_no;
  int32_t field_token;  // the token of the index's field updates; 0 for none
};

// In the order names are compared. "CNX DIVIDEND OPPT" was given "CNX 200"'s
// number: the first name keeps it, the second finds no entry.
inline constexpr TNSEIndexScrip kNSEIndexScrips[] = {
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

// BSE index summaries number their indices from 1: code i is entry i - 1.
inline constexpr int32_t kBseIndexScrips[] = {13456, 13457, 13458, 13460, 13461, 13462, 13463, 13464,
                                              13465, 13467, 13466, 44155, 33266, 33267, 33268, 48967,
                                              49017, 13468, 35727, 13459, 38739, 8500};

// The entry of an exact name; null when the name is not in the table, or
// when an earlier name already holds its number.
constexpr const TNSEIndexScrip* FindNSEIndexScrip(std::string_view name) {
  for (const TNSEIndexScrip& entry : kNSEIndexScrips) {
    if (name != entry.name) continue;
    for (const TNSEIndexScrip* e = std::begin(kNSEIndexScrips); e != &entry; ++e)
      if (e->scrip_no == entry.scrip_no) return nullptr;
    return &entry;
  }
  return nullptr;
}

// The number of an exact name; 0 when FindNSEIndexScrip finds no entry.
constexpr int32_t NSEIndexScripNo(std::string_view name) {
  const TNSEIndexScrip* entry = FindNSEIndexScrip(name);
  return entry ? entry->scrip_no : 0;
}
