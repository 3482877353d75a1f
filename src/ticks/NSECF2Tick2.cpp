/*
 * Currency builder that resolves each token through the F&O builder's masters via lookup_ and
 * opens no table of its own. Pictures with their order counts become 'U' picture ticks, and each
 * open interest becomes one 'U' tick. An unmapped token is reported through NoteMissing and
 * skipped.
 */
#include "ticks/NSECF2Tick2.h"

#include <fmt/printf.h>

#include "ticks/PictureWriter.h"

TFormNseCF2Tick2::TFormNseCF2Tick2() : TDerivativesTickBuilder("NseCF2Tick2", "NSE CF 2 Tick2") {
  SetMenu("NSE-CF", "Build Tick2");
  DeclareTickSurface();
}

void TFormNseCF2Tick2::OnMarketPicture(const TIMLUsableMarketPicture& picture, const TNSECFOrderCounts& counts) {
  const TIMLUsableMarketPicture p = picture;
  const TNSECFOrderCounts c = counts;
  ++pictures_;
  const int32_t scrip = ScripForToken(p.ScripCode);
  if (scrip == 0) {
    NoteMissing(p.ScripCode, "");
    return;
  }
  // The converted record has no last trade time: everything at the message time.
  TPictureTicks t = PictureOfUsable(p, scrip);
  for (int i = 0; i < 5; ++i) {
    // Only the low 16 bits are kept. For example, 70000 & 0xFFFF = 4464, which is what the tick
    // carries.
    t.bid_orders[i] = static_cast<int16_t>(c.Bid[i] & 0xFFFF);
    t.offer_orders[i] = static_cast<int16_t>(c.Offer[i] & 0xFFFF);
  }
  // The exchange letter is the literal 'U', not an exch constant.
  WritePictureTicks(t, NsePictureRules('U', five_levels, send_totals), output_);
}

void TFormNseCF2Tick2::OnOpenInterest(int32_t token, int32_t oi, TDateTime time) {
  ++open_interests_;
  const int32_t scrip = ScripForToken(token);
  if (scrip == 0) {
    NoteMissing(token, fmt::sprintf(" OI %d", oi));
    return;
  }
  // Every currency value goes on, 0 included.
  output_.WriteTick(OpenInterestTick('U', scrip, time, oi, 0, 0), true);
}
