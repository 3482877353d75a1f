/*
 * Maps NCDEX tokens to scrip numbers through a token list that Start loads once. Market pictures
 * with their per-level order counts become picture ticks, and open interest becomes 'I' records of
 * exchange kNcdex. A token missing from the list goes through NoteMissing and produces nothing.
 */
#include "ticks/NCX2Tick2.h"

#include <fmt/printf.h>

#include "ticks/PictureWriter.h"
#include "ticks/RealTimeStructures.h"
#include "ticks/ScripIdentity.h"
#include "ticks/TickStructureConversions.h"

namespace {

Tick2 Record(int32_t time, int32_t scrip, char kind) {
  Tick2 t;
  InitTick2(t, exch::kNcdex);
  t.SetTickTime(time);
  t.SetScripNo(scrip);
  t.Kind = kind;
  return t;
}

}  // namespace

TFormNCX2Tick2::TFormNCX2Tick2() : TDerivativesTickBuilder("NCX2Tick2", "NCDEX 2 Tick2") {
  SetMenu("NCDEX", "Build Tick2");
  AddCounter("Tokens", [this] { return static_cast<double>(tokens_.Count()); });
  // The Tokens counter is added before DeclareTickSurface so that it shows first.
  DeclareTickSurface();
}

void TFormNCX2Tick2::Start() { Start(kNcdexTokenFile); }

void TFormNCX2Tick2::Start(const std::string& token_file) {
  if (!not_started_) return;
  not_started_ = false;
  // Nothing here checks the result; an empty list simply makes every token missing.
  LoadTokenFile(token_file, tokens_, &Log());
}

int32_t TFormNCX2Tick2::ScripOf(int32_t token, const std::string& what) {
  const int32_t s = NcdexScripNo(tokens_, token);
  if (s > 0) return s;
  NoteMissing(token, what);
  return 0;
}

void TFormNCX2Tick2::OnMarketPictureTick(const TIMLUsableMarketPicture& picture, const TNCXOrderCounts& orders) {
  const TIMLUsableMarketPicture p = picture;
  ++pictures_;
  const int32_t s = ScripOf(p.ScripCode, "");
  if (s == 0) return;
  TPictureTicks t = PictureOfUsable(p, s);
  // orders[0..4] are the bid levels and orders[5..9] the offer levels. The narrowing to int16 does
  // not keep counts above 32767.
  for (size_t i = 0; i < 5; ++i) {
    t.bid_orders[i] = static_cast<int16_t>(orders[i]);
    t.offer_orders[i] = static_cast<int16_t>(orders[5 + i]);
  }
  WritePictureTicks(t, NsePictureRules(exch::kNcdex, five_levels, send_totals), output_);
}

void TFormNCX2Tick2::OnOpenInterestTick(int32_t token, int32_t open_interest, TDateTime time) {
  ++open_interests_;
  const int32_t s = ScripOf(token, fmt::sprintf(" OI %d", open_interest));
  if (s == 0) return;
  Tick2 i = Record(DateTimeToTickTime(time), s, 'I');
  i.SetI32(tick2::kOpenInt, open_interest);
  // Only the current open interest is carried; high and low are set to 0. Any value, 0 or negative
  // included, is written.
  i.SetI32(tick2::kOpenIntHigh, 0);
  i.SetI32(tick2::kOpenIntLow, 0);
  output_.WriteTick(i, true);
}
