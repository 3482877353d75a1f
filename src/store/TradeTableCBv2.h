#pragma once
// The day's trade table "TradesV2": one row per trade record, in the order
// of scrip number and cumulative quantity, from which a client's request
// for the day's trades of one scrip is answered.
//
// The owner sets the day directory, deletes the index (it is rebuilt at
// every start), sets access mode 2 (exclusive) and calls OpenTrades.
#include <cstdint>
#include <vector>

#include "xbase/GuardedTable.h"

#pragma pack(push, 1)
// One trade as a client receives it (little-endian).
struct TTradeItem {
  int32_t TickTime;
  float Rate;       // rupees: LASTRATE / 10000
  uint32_t Qty;     // cumulative quantity
  char BuySell;     // T, B/S, or O/H/L
};
#pragma pack(pop)
static_assert(sizeof(TTradeItem) == 13);

class TTradeTable : public TGuardedTable {
 public:
  TTradeTable();
  static const std::vector<TFieldDef>& FieldDefs();
  static const std::vector<TTagDef>& TagDefs();

  // 0 or -1; selects MAINKEY. Index pages are written by FlushIndex, since
  // the index is made anew at every start.
  int OpenTrades();
  // Writes the index pages the trades since the last flush changed.
  void FlushIndex();

  // One row with exactly these values; rate is price x 10000.
  // qty: the day's unsigned cumulative volume.
  void AppendTrade(char exch, int32_t scrip, int32_t time, char flag, uint32_t qty, int32_t rate, char mark);

  // Appends a TTradeItem to out for each trade of the scrip stamped before
  // next midnight, in rising cumulative quantity (repeats skipped); the
  // number appended.
  int ReadTradesForScrip(int32_t scrip, std::vector<uint8_t>& out);

 private:
  TCbField* exch_ = nullptr;
  TCbField* token_ = nullptr;
  TCbField* time_ = nullptr;
  TCbField* buysell_ = nullptr;
  TCbField* qty_ = nullptr;
  TCbField* rate_ = nullptr;
  TCbField* mark_ = nullptr;
};

// The items of a ReadTradesForScrip stream.
std::vector<TTradeItem> DecodeTradeItems(const std::vector<uint8_t>& stream);
