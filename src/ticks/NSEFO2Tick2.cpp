#include "ticks/NSEFO2Tick2.h"

#include <fmt/printf.h>

#include "ticks/PictureWriter.h"

Tick2 OpenInterestTick(char exchange, int32_t scrip, TDateTime time, int32_t oi, int32_t high, int32_t low) {
  Tick2 t;
  InitTick2(t, exchange);
  t.SetTickTime(DateTimeToTickTime(time));
  t.SetScripNo(scrip);
  t.Kind = 'I';
  t.SetI32(tick2::kOpenInt, oi);
  t.SetI32(tick2::kOpenIntHigh, high);
  t.SetI32(tick2::kOpenIntLow, low);
  return t;
}

TFormNseFO2Tick2::TFormNseFO2Tick2() : TDerivativesTickBuilder("NseFO2Tick2", "NSE FO 2 Tick2") {
  SetMenu("NSE-FO", "Build Tick2");
  fut_ = std::make_unique<TFutScripsTable>();
  opt_ = std::make_unique<TOptScripsTable>();
  lookup_.Use(fut_.get(), opt_.get());
  DeclareTickSurface();
}

TFormNseFO2Tick2::~TFormNseFO2Tick2() {
  fut_->CloseTable();
  opt_->CloseTable();
}

void TFormNseFO2Tick2::Start() {
  if (!not_started_) return;
  not_started_ = false;
  OpenFOMasters(*fut_, *opt_, nullptr);
  lookup_.Use(fut_.get(), opt_.get());
}

void TFormNseFO2Tick2::OnMarketPicture(const TNSEMarketPicture& picture) {
  const TNSEMarketPicture p = picture;
  ++pictures_;
  const int32_t scrip = ScripForToken(p.Token);
  if (scrip == 0) {
    NoteMissing(p.Token, "");
    return;
  }
  TPictureTicks t = PictureOfNse(p, scrip);
  t.trade_qty = 0;  // F&O trades carry no last trade quantity
  WritePictureTicks(t, NsePictureRules('F', five_levels, send_totals), output_);
}

void TFormNseFO2Tick2::OnOpenInterest(int32_t token, int32_t oi, TDateTime time) {
  OnOpenInterestRange(token, oi, 0, 0, time);
}

void TFormNseFO2Tick2::OnOpenInterestRange(int32_t token, int32_t oi, int32_t high, int32_t low, TDateTime time) {
  ++open_interests_;
  const int32_t scrip = ScripForToken(token);
  if (scrip == 0) {
    NoteMissing(token, fmt::sprintf(" OI %d", oi));
    return;
  }
  // No open interest yet is no news.
  if (oi > 0) output_.WriteTick(OpenInterestTick('F', scrip, time, oi, high, low), true);
}
