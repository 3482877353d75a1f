#pragma once
// Which scrip number an instrument of the feeds is. The data log keys a
// record by scrip number and kind, so two instruments under one number
// overwrite each other everywhere downstream: every lookup here answers 0
// (unknown) rather than a number another instrument already holds.
// Builders find every scrip number here: the masters' own finders stay in
// the store, which knows nothing of ticks.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "store/CashScrips.h"
#include "store/ExchTokenList.h"
#include "store/FOMasters.h"
#include "store/IndexScripNumbers.h"
#include "store/MCXMaster2.h"
#include "support/DateTime.h"

// The NSE index name table, in the order names are compared.
const TNSEIndexScrip* NSEIndexScrips(size_t& count);
// The entry of an upper-cased, trimmed name; null when the name
// is not in the table, or when an earlier name already holds its number.
const TNSEIndexScrip* FindNSEIndex(const std::string& name);

// The scrip number of a BSE index summary's index code; 0 outside the table.
int32_t BseIndexScripNo(int32_t index_code);

// NSE cash: the token's scrip number; 0 when the master lacks it.
int32_t NseCashScripNo(TCashScripsTable& cash, int32_t token);
// BSE: the master holds a scrip code as its symbol; 0 when absent.
int32_t BseScripNo(TCashScripsTable& cash, int32_t scrip_code);
// MCX: the token's contract, scrip number and quantity factor together;
// the empty record (scrip number 0) when absent.
TMCXMasterRecord McxContract(TMCXMaster2Table& master, int32_t token);
// NCDEX: the token file's scrip number; 0 when the file lacks the token.
int32_t NcdexScripNo(const TScripExchTokens& tokens, int32_t token);

// NSE derivatives: token and lot lookups on a futures and an options
// master, futures first, tokens among one segment's rows only. Masters do
// not change during a run: what was found once is kept.
class TFOScripLookup {
 public:
  explicit TFOScripLookup(TNseSegment segment) : segment_(segment) {}
  void Use(TFutScripsTable* fut, TOptScripsTable* opt);
  // 0 when neither table holds the token.
  int32_t ScripForToken(int32_t token);
  // 1 when neither table holds the scrip.
  int32_t MarketLot(int32_t scrip_no);

 private:
  TNseSegment segment_;
  TFutScripsTable* fut_ = nullptr;
  TOptScripsTable* opt_ = nullptr;
  std::unordered_map<int32_t, int32_t> scrips_;
  std::unordered_map<int32_t, int32_t> lots_;
};

// Index records with no scrip number: dropped, counted, and each name or
// code logged once a day.
class TUnknownIndexNote {
 public:
  // Counts one; true when `key` is new for the day of `when`.
  bool Note(const std::string& key, TDateTime when);
  uint64_t Count() const { return count_; }

 private:
  int64_t day_ = -1;
  std::set<std::string> seen_;
  uint64_t count_ = 0;
};
