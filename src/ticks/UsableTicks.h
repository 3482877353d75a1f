#pragma once
// The records the BSE, MCX and NCDEX builders make of one usable market
// picture. The builders differ only in the rules below; each sets its own.
#include <cstdint>

#include "support/Component.h"
#include "ticks/IMLStructuresUsable.h"
#include "ticks/TickBatchOutput.h"

struct TPictureTickRules {
  char exchange = 'B';
  int32_t qty_factor = 1;          // every quantity written is multiplied by it
  bool close_record = true;        // "C" when the previous close is above 0
  bool trade_needs_rate = true;    // "T" and "D" also need a last rate above 0
  bool trade = true;               // "Send Trade Record ?"
  bool summary = true;             // "Send Summary Record ?"
  bool totals = false;             // "Send TotalBuy/Sell Qty ?"
  bool trades_value = false;       // "Send Trades ?"
  bool bid_offer = true;           // "Send Bid/Offer ?"
  int levels = 1;                  // depth levels made
  bool offer_q_flushes = true;     // the offer "Q" record is written with flush
};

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

// Writes the picture's records for scrip s into the batch output; the
// number of quantities that saturated when multiplied by the factor.
int WritePictureTicks(const TIMLUsableMarketPicture& p, int32_t scrip, const TPictureTickRules& rules,
                      TTickBatchOutput& out);

// The day range of a "D" record: high at least the last rate, low the day's
// low when it lies in (0, last rate), else the last rate.
void SetDayRange(Tick2& d, float open, float high, float low, float last);
