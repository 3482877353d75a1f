#include "ticks/ScripIdentity.h"

#include <cmath>
#include <iterator>

const TNSEIndexScrip* NSEIndexScrips(size_t& count) {
  count = std::size(kNSEIndexScrips);
  return kNSEIndexScrips;
}

const TNSEIndexScrip* FindNSEIndex(const std::string& name) { return FindNSEIndexScrip(name); }

int32_t BseIndexScripNo(int32_t index_code) {
  if (index_code < 1 || index_code > static_cast<int32_t>(std::size(kBseIndexScrips))) return 0;
  return kBseIndexScrips[index_code - 1];
}

int32_t NseCashScripNo(TCashScripsTable& cash, int32_t token) {
  TCashScrip scrip;
  return cash.FindByToken(token, scrip) ? scrip.ScripNo : 0;
}

int32_t BseScripNo(TCashScripsTable& cash, int32_t scrip_code) {
  int32_t token = 0;
  return cash.FindBySymbol("BSE", std::to_string(scrip_code), token);
}

TMCXMasterRecord McxContract(TMCXMaster2Table& master, int32_t token) { return master.FindToken(token); }

int32_t NcdexScripNo(const TScripExchTokens& tokens, int32_t token) {
  const int32_t scrip = tokens.FindScrip(token);
  return scrip > 0 ? scrip : 0;
}

void TFOScripLookup::Use(TFutScripsTable* fut, TOptScripsTable* opt) {
  fut_ = fut;
  opt_ = opt;
  scrips_.clear();
  lots_.clear();
}

int32_t TFOScripLookup::ScripForToken(int32_t token) {
  if (const auto it = scrips_.find(token); it != scrips_.end()) return it->second;
  if (!fut_ || !opt_) return 0;
  const int32_t scrip = FOScripForToken(*fut_, *opt_, token, segment_);
  if (scrip != 0) scrips_.emplace(token, scrip);
  return scrip;
}

int32_t TFOScripLookup::MarketLot(int32_t scrip_no) {
  if (const auto it = lots_.find(scrip_no); it != lots_.end()) return it->second;
  if (!fut_ || !opt_) return 1;
  const int32_t lot = FOMarketLot(*fut_, *opt_, scrip_no);
  lots_.emplace(scrip_no, lot);
  return lot;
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
