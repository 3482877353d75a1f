#pragma once
// The day's OHLC table "OHLCV5": one row per scrip number with previous
// close, open, high, low, last, average, totals, open interest and best bid
// and offer. Rates are 4-decimal fixed point (value x 10000), times are
// tick times.
//
// The owner sets the day directory and access mode 2 (exclusive) and calls
// OpenOHLC; the index is kept from run to run.
#include <cstdint>
#include <string>
#include <vector>

#include "xbase/GuardedTable.h"

#pragma pack(push, 1)
// A copy of one row.
struct TOHLCRow {
  char Exch = ' ';
  int32_t ScripNo = 0;
  int32_t Time = 0;
  int64_t PClose = 0;
  int64_t Open = 0;
  int64_t High = 0;
  int64_t Low = 0;
  int64_t Last = 0;
  int64_t Close = 0;
  int64_t Avg = 0;
  uint32_t TotalQty = 0;
  int32_t Trades = 0;
  int32_t OpenInt = 0;
  int32_t QtyFactor = 0;
  int64_t Bid = 0;
  int64_t Offer = 0;
};
#pragma pack(pop)
static_assert(sizeof(TOHLCRow) == 97);

// What an update did: changed (or updated) an existing row, appended one.
struct TRowChange {
  bool changed = false;
  bool appended = false;
};

class TOHLCTable : public TGuardedTable {
 public:
  TOHLCTable();
  static const std::vector<TFieldDef>& FieldDefs();
  static const std::vector<TTagDef>& TagDefs();

  // 0 or -1; selects Mainkey.
  int OpenOHLC();

  // Makes the scrip's row current; whether it exists.
  bool SeekScrip(int32_t scrip);
  // The scrip's row (an average outside [low, high] reads as the last
  // rate); absent: the blank row with exch and scrip, and false.
  bool ReadRow(char exch, int32_t scrip, TOHLCRow& row);

  // A trade: rate and cumulative quantity at tick time; moves open, high,
  // low, last, total, average, open interest and the trade count.
  // The quantity is the day's unsigned cumulative volume.
  TRowChange UpdateTrade(char exch, int32_t scrip, int32_t open_interest, int64_t rate, uint32_t qty, int32_t time);
  TRowChange UpdateBidOffer(char exch, int32_t scrip, int64_t bid, int64_t offer, int32_t time);
  // One named field (names of SetFieldByName); a value stamped earlier than
  // the row is ignored.
  TRowChange UpdateQuoteField(char exch, int32_t scrip, int64_t value, const std::string& name, int32_t time);
  bool GetBidOffer(int32_t scrip, int64_t& bid, int64_t& offer);

  // On the current row: "PC" "OP" "HI" "LO" "LR" "OC" "AR" "TQ" "TC" "OI"
  // "B1" "O1" (rates in fixed point, quantities x 10000). False for other
  // names, which change nothing.
  bool SetFieldByName(const std::string& name, int64_t value);
  bool GetFieldByName(const std::string& name, int64_t& value);

 private:
  TCbField* Named(const std::string& name, bool& quantity);
  // Starts a new row holding the row's values (not yet stored).
  void AppendFrom(TCbTable& t, const TOHLCRow& row);
  TOHLCRow Current();

  TCbField* scrip_ = nullptr;
  TCbField* exch_ = nullptr;
  TCbField* time_ = nullptr;
  TCbField* pclose_ = nullptr;
  TCbField* open_ = nullptr;
  TCbField* high_ = nullptr;
  TCbField* low_ = nullptr;
  TCbField* last_ = nullptr;
  TCbField* oclose_ = nullptr;
  TCbField* avg_ = nullptr;
  TCbField* factor_ = nullptr;
  TCbField* total_ = nullptr;
  TCbField* trades_ = nullptr;
  TCbField* open_int_ = nullptr;
  TCbField* bid_ = nullptr;
  TCbField* offer_ = nullptr;
};
