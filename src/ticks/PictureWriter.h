#pragma once
// The one writer of a market picture's records, for every exchange: close,
// trade, value, day range, totals, then the depth. A builder fills a
// TPictureTicks from its exchange's record and picks its TPictureTickRules;
// what differs between exchanges lives only in those rules.
#include <cstdint>

#include "support/Component.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/NSEMarketPicture.h"
#include "ticks/TickBatchOutput.h"

struct TPictureTicks {
  int32_t scrip = 0;
  int32_t message_time = 0;  // tick time of C, P and the depth
  int32_t trade_time = 0;    // tick time of T, X and D
  float close = 0, open = 0, high = 0, low = 0, last_price = 0;
  int32_t trade_qty = 0;  // at 15 of "T"
  uint32_t volume = 0;
  int32_t trades = 0;
  int64_t traded_value = 0;
  float average = 0;
  int32_t total_buy = 0, total_sell = 0;
  int32_t bid_qty[5] = {}, offer_qty[5] = {};
  float bid_price[5] = {}, offer_price[5] = {};
  int16_t bid_orders[5] = {}, offer_orders[5] = {};
};

// An NSE market picture as the writer reads it.
TPictureTicks PictureOfNse(const TNSEMarketPicture& p, int32_t scrip);
// A usable picture as the writer reads it: one time for every record, no
// order counts (a builder that has them adds them).
TPictureTicks PictureOfUsable(const TIMLUsableMarketPicture& p, int32_t scrip);

struct TPictureTickRules {
  char exchange = 'B';
  int32_t qty_factor = 1;          // every quantity written is multiplied by it
  bool close_record = true;        // "C" when the previous close is above 0
  bool trade_needs_rate = true;    // "T" and "D" also need a last rate above 0
  bool trade = true;               // "Send Trade Record ?"
  bool summary = true;             // "Send Summary Record ?"
  // The traded value form: "X" between "T" and "D" of every trade, or on
  // request ("Send Trades ?") after the totals, when trades and value are above 0.
  bool value_with_trade = false;
  bool trades_value = false;
  bool totals = false;             // "Send TotalBuy/Sell Qty ?"
  bool totals_need_volume = true;  // "P" only once something traded
  bool bid_offer = true;           // "Send Bid/Offer ?"
  int levels = 1;                  // depth levels made
  bool all_levels_q = false;       // every level as "Q" records with order counts
  bool offer_q_flushes = true;     // the offer "Q" record is written with flush
};

// The rules of the NSE cash, F&O and currency builders and NCDEX.
TPictureTickRules NsePictureRules(char exchange, bool five_levels, bool send_totals);

// The record switches of a builder, on its operator surface.
struct TPictureSwitches {
  bool send_pclose = true;     // "Send PClose Record ?"
  bool send_trade = true;      // "Send Trade Record ?"
  bool send_summary = true;    // "Send Summary Record ?"
  bool send_totals = false;    // "Send TotalBuy/Sell Qty ?"
  bool send_trades = false;    // "Send Trades ?"
  bool send_bid_offer = true;  // "Send Bid/Offer ?"

  void AddTo(Component& owner);
  // The rules these switches set; the builder adds its own differences.
  TPictureTickRules Rules(char exchange) const;
};

constexpr int32_t kCompactDepthQtyLimit = 65000;

// Writes the picture's records into the batch output; the number of
// quantities that saturated when multiplied by the factor.
int WritePictureTicks(const TPictureTicks& p, const TPictureTickRules& rules, TTickBatchOutput& out);

// The day range of a "D" record: high at least the last rate, low the day's
// low when it lies in (0, last rate), else the last rate.
void SetDayRange(Tick2& d, float open, float high, float low, float last);
