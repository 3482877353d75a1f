#pragma once
// The ticks of one market picture, as the NSE derivatives builders make
// them whatever record the parser converted into: close, trade, value and
// day range when there was a trade, average and totals on request, then
// the depth (compact records, or "Q" records per side when five levels are
// sent or a best quantity is too big for the compact form).
#include <cstdint>

#include "ticks/RealTimeStructures.h"
#include "ticks/TickBatchOutput.h"

struct TPictureTicks {
  char exchange = 'F';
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

constexpr int32_t kCompactDepthQtyLimit = 65000;

void WritePictureTicks(TTickBatchOutput& out, const TPictureTicks& p, bool five_levels, bool send_totals);
