// The NCDEX token file decoder over arbitrary bytes: every pair it keeps
// comes from a whole record with a positive token, and a lookup of a kept
// token gives the scrip number of one of its records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>

#include "store/ExchTokenList.h"
#include "support/FrameMemo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TScripExchTokens list;
  TFrameMemo log;
  const int added = LoadTokenBytes(data, size, "fuzz", list, &log);
  if (added < 0 || static_cast<size_t>(added) != list.Count()) std::abort();
  std::map<int32_t, std::set<int32_t>> scrips;
  size_t positive = 0;
  for (size_t at = 0; at + sizeof(TNCXTokenRecord) <= size; at += sizeof(TNCXTokenRecord)) {
    const TNCXTokenRecord r = DecodeTokenRecord(data + at, size - at);
    if (r.Token > 0) scrips[r.Token].insert(r.ScripNo), ++positive;
    else if (list.FindScrip(r.Token) != -1) std::abort();
  }
  if (positive != list.Count()) std::abort();
  for (const auto& [token, of] : scrips)
    if (!of.count(list.FindScrip(token))) std::abort();
  return 0;
}
