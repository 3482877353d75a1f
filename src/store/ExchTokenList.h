#pragma once
// Token lists of the exchanges whose feeds are not looked up in a table:
// sorted (scrip number, exchange token) pairs with a binary search, and
// the NCDEX token file they are loaded from.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TFrameMemo;

class TScripExchTokens {
 public:
  // Appends a pair; its index.
  int AddPair(int32_t scrip_no, int32_t token);
  // Ascending token order; FindScrip needs it.
  void SortByToken();
  // The scrip number of a pair holding the token, or -1.
  int32_t FindScrip(int32_t token) const;
  size_t Count() const { return pairs_.size(); }
  void Clear() { pairs_.clear(); }

 private:
  struct Pair {
    int32_t scrip_no;
    int32_t token;
  };
  std::vector<Pair> pairs_;
};

#pragma pack(push, 1)
// One record of the NCDEX token file (little-endian). The server reads the
// scrip number and the token; the producer keeps a description in between.
struct TNCXTokenRecord {
  int32_t ScripNo;
  char Description[80];
  int32_t Token;
  uint8_t Reserved[4];
};
#pragma pack(pop)
static_assert(sizeof(TNCXTokenRecord) == 92);

// The NCDEX token file in the masters directory.
constexpr const char* kNcdexTokenFile = "\\zelvane\\masters\\Q8NCXScripsV3.dat";

// Decodes one record from 92 bytes.
TNCXTokenRecord DecodeTokenRecord(const uint8_t* data, size_t size);
// The 92 bytes of one record (description blank padded, cut to 80).
std::string EncodeTokenRecord(int32_t scrip_no, int32_t token, std::string_view description);

// Loads the pairs of every record with a token above 0 and sorts them. A
// file that is missing, unreadable or not whole records is reported in the
// log; what could be read is kept (nothing, for a missing file). The number
// of pairs added.
int LoadTokenFile(const std::string& path, TScripExchTokens& list, TFrameMemo* log);
// The same over the file's bytes (name for the log lines).
int LoadTokenBytes(const uint8_t* data, size_t size, const std::string& name, TScripExchTokens& list,
                   TFrameMemo* log);
