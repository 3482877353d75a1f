#include "ticks/Tick2Builder.h"

#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cmath>
#include <exception>

#include "support/Clock.h"
#include "support/UtilsDir.h"

namespace {

// Rupees to 4-decimal fixed point; what cannot be a price is 0.
int64_t Fixed(double rupees) {
  const double v = std::nearbyint(rupees * 10000.0);
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

// The trade table keeps rates in 32 bits; beyond that the nearest value is kept.
int32_t Rate32(int64_t fixed) { return static_cast<int32_t>(std::clamp<int64_t>(fixed, INT32_MIN, INT32_MAX)); }

uint32_t ClampVolume(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX)); }

}  // namespace

struct TFormTick2Builder::Replay {
  std::string bytes;
  size_t next = 0;
  size_t count = 0;
  int64_t trades = 0;
  std::function<void()> done;
};

TFormTick2Builder::TFormTick2Builder(boost::asio::io_context& io)
    : Component("Tick2Builder", "Tick2 Builder"), io_(io) {
  SetMetricRole("tick_rebuild");
  AddSwitch("Make Records for New High / New Low ?", make_records);
  AddCommand("Update Trades from T2 file", [this] { UpdateFromTickFile(); }, {}, [this] { return !Replaying(); });
  AddCounter("Accepted", accepted_, CounterKind::Total);
  AddCounter("Synthetic", synthetic_, CounterKind::Total);
  AddCounter("T2 Gap", gap_records_, CounterKind::Total);
  AddCounter("OHLRecords", [this] { return static_cast<double>(TickCount(open_high_low_.size())); },
             Metric::Level("open_high_low_records"));
  tick_file_.directory = "\\zelvane\\tickora\\";
  tick_file_.date_pattern = "yyyymmdd";
  tick_file_.file_name = ".t2";
  tick_file_.write_headers = false;
  tick_file_.save = true;
  tick_file_.keep_current = true;
  tick_file_.AttachTo(*this, "T2 ");
  Log();

  day_directory_ = "\\zelvane\\tickora\\" + FormatDateTime("yymmdd", Now()) + "\\";
  CheckOrMakeFullPath(day_directory_);
  TTableBase::InitEngine();
  trades_.SetLog(&Log());
  trades_.SetPath(day_directory_);
  // The trade index is made anew at every start. Its name is known before
  // the table is opened only from the table's default name.
  ::unlink(MapPath(day_directory_ + trades_.FileName() + ".cdx").c_str());
  trades_.SetAccessMode(2);
  trades_.OpenTrades();
  ohlc_.SetLog(&Log());
  ohlc_.SetPath(day_directory_);
  ohlc_.SetAccessMode(2);
  ohlc_.OpenOHLC();
}

TFormTick2Builder::~TFormTick2Builder() {
  *alive_ = false;
  FlushTickFile();
  tick_file_.Close();
  trades_.CloseTable();
  ohlc_.CloseTable();
}

void TFormTick2Builder::Start() {
  if (!not_started_) return;
  not_started_ = false;
  TruncatePartialTail();
  try {
    tick_file_.Open(true);
  } catch (const std::exception& e) {
    Log().AddStamped(e.what());
  }
}

void TFormTick2Builder::TruncatePartialTail() {
  // A torn last record would shift every record appended after it.
  const std::string path = MapPath(tick_file_.FileName(true));
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_size % 24 == 0) return;
  const off_t whole = st.st_size - st.st_size % 24;
  if (truncate(path.c_str(), whole) == 0)
    Log().AddStamped(fmt::sprintf("%s: %d bytes of a partial record cut", tick_file_.FileNameField(),
                                  static_cast<int>(st.st_size - whole)));
}

void TFormTick2Builder::AppendToTickFile(const Tick2& r) { AppendTick(tick_file_pending_, r); }

void TFormTick2Builder::FlushTickFile() {
  if (tick_file_pending_.empty()) return;
  const auto records = static_cast<int64_t>(TickCount(tick_file_pending_.size()));
  constexpr auto kRecord = static_cast<int64_t>(tick2::kSize);
  // A torn record would shift every record after it: the file is cut back
  // to whole records before anything more goes into it.
  if (torn_ && !tick_file_.CutToWholeUnits(tick2::kSize)) {
    NoteTickFileGap(records);
  } else {
    torn_ = false;
    const int64_t before = tick_file_.IsOpen() ? tick_file_.ShownSize() : -1;
    if (!tick_file_.Write(tick_file_pending_.data(), tick_file_pending_.size())) {
      torn_ = !tick_file_.CutToWholeUnits(tick2::kSize);
      const int64_t kept = before < 0 || torn_ ? 0 : std::max<int64_t>(0, tick_file_.ShownSize() - before) / kRecord;
      NoteTickFileGap(records - std::min(kept, records));
    } else if (gap_open_ > 0) {
      Log().AddStamped(
          fmt::sprintf("T2 file written again: %lld records are missing from it", static_cast<long long>(gap_open_)));
      gap_open_ = 0;
    }
  }
  tick_file_pending_.clear();
}

void TFormTick2Builder::NoteTickFileGap(int64_t records) {
  if (gap_open_ == 0) Log().AddStamped("T2 file not written: " + tick_file_.Error());
  gap_open_ += records;
  gap_records_ += records;
}

int32_t TFormTick2Builder::StoreBatch(TFormKeyDataCBNew& log, std::span<const uint8_t> records) {
  const int32_t fresh = log.StoreEach(records, [&](Tick2& t) { return StoreRecord(log, t); });
  try {
    BatchStored();
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("Tick rebuild: ") + e.what());
  }
  return fresh;
}

bool TFormTick2Builder::StoreRecord(TFormKeyDataCBNew& log, Tick2& t) {
  if (!log.ExchangePasses(t)) return false;
  // The rebuild may move the day's open before the range is stored.
  if (t.Kind == 'D') DayRange(t);
  if (!log.Admit(t)) return false;
  if (TFormKeyDataCBNew::NeedsSide(t)) {
    // A repeated open, high or low trade is heard by the stream even when the log keeps nothing.
    if (TFormKeyDataCBNew::OpenHighLowTrade(t)) AppendOpenHighLow(t);
    TSideRates rates;
    const bool known = ReadSideRates(t.ScripNo(), rates);
    log.DecideTradeSide(t, known ? &rates : nullptr);
  }
  if (!log.Keep(t)) return false;
  try {
    AcceptTick(t);
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("Tick rebuild: ") + e.what());
  }
  return true;
}

void TFormTick2Builder::BatchStored() {
  FlushTickFile();
  trades_.FlushIndex();
}

void TFormTick2Builder::AcceptTick(const Tick2& r) {
  ++accepted_;
  if (!tables_only_) AppendToTickFile(r);
  try {
    switch (r.Kind) {
      case 'T':
      case 'Z': {
        // A 'T' carries the day's unsigned volume; a 'Z' its own quantity.
        const uint32_t qty = r.Kind == 'T' ? r.GetU32(tick2::kTradeVolume) : r.GetU32(tick2::kTradeQty);
        const int64_t rate = Fixed(r.GetF32(tick2::kTradePrice));
        trades_.AppendTrade(r.Exchange, r.ScripNo(), r.TickTime(), static_cast<char>(r.GetU8(tick2::kTradeFlag)),
                             qty, Rate32(rate), ' ');
        ohlc_.UpdateTrade(r.Exchange, r.ScripNo(), 0, rate, qty, r.TickTime());
        break;
      }
      case '1':
        ohlc_.UpdateBidOffer(r.Exchange, r.ScripNo(), Fixed(r.GetF32(tick2::kBidPrice)),
                                Fixed(r.GetF32(tick2::kOfferPrice)), r.TickTime());
        break;
      case 'Q':
        if (r.GetU8(tick2::kQLevel) == 1) {
          const char side = static_cast<char>(r.GetU8(tick2::kQSide));
          if (side == 'B' || side == 'O')
            ohlc_.UpdateQuoteField(r.Exchange, r.ScripNo(), Fixed(r.GetF32(tick2::kQPrice)),
                                      side == 'B' ? "B1" : "O1", r.TickTime());
        }
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("AcceptTick: ") + e.what());
  }
}

int32_t TFormTick2Builder::LotFor(const Tick2& r) {
  if (r.Exchange != 'F') return 1;
  const int32_t lot = MarketLotForScrip(r.ScripNo());
  return lot > 0 ? lot : 1;
}

void TFormTick2Builder::Synthetic(Tick2& s, char flag, float price, int32_t time, uint32_t qty) {
  s.SetU8(tick2::kTradeFlag, static_cast<uint8_t>(flag));
  s.SetF32(tick2::kTradePrice, price);
  s.SetTickTime(time);
  s.SetU32(tick2::kTradeVolume, qty);
}

void TFormTick2Builder::EmitSynthetic(const Tick2& s) {
  if (!make_records) return;
  ++synthetic_;
  AppendOpenHighLow(s);
  AcceptTick(s);
}

void TFormTick2Builder::DayRange(Tick2& d) {
  try {
    const float o = d.GetF32(tick2::kOpen), h = d.GetF32(tick2::kHigh), l = d.GetF32(tick2::kLow);
    const int64_t hr = Fixed(h), lr = Fixed(l);
    const int32_t time = d.TickTime();
    const int64_t lot = LotFor(d);
    TOHLCRow row;
    const bool found = ohlc_.ReadRow(d.Exchange, d.ScripNo(), row);
    Tick2 s = d;
    s.Kind = 'T';
    s.SetI32(tick2::kTradeQty, static_cast<int32_t>(lot));
    auto open_now = [&d] { return d.GetF32(tick2::kOpen); };

    if (found) {
      int64_t n = 0;
      if (o > 0 && Fixed(o) != row.Open) {
        Synthetic(s, 'O', o, time - 2, ClampVolume(std::max(row.TotalQty - 3 * lot, lot)));
        n = lot;
        ohlc_.UpdateQuoteField(d.Exchange, d.ScripNo(), Fixed(o), "OP", time);
        EmitSynthetic(s);
      } else if (o <= 0 && row.Open > 0) {
        d.SetF32(tick2::kOpen, static_cast<float>(row.Open / 10000.0));
      }
      // A high or low of 0 is no price: it would drag the day's range to 0.
      if (h != open_now() && hr > 0 && hr > row.High) {
        n += lot;
        Synthetic(s, 'H', static_cast<float>(hr / 10000.0), time - 1, ClampVolume(std::max(row.TotalQty - 2 * lot, n)));
        EmitSynthetic(s);
      }
      if (l != open_now() && lr > 0 && lr < row.Low) {
        n += lot;
        Synthetic(s, 'L', static_cast<float>(lr / 10000.0), time - 1, ClampVolume(std::max(row.TotalQty - lot, n)));
        EmitSynthetic(s);
      }
      return;
    }

    // First sight of the scrip today: an open below the low is taken as the
    // nearer of high and low.
    if (o < l && h > 0 && l > 0) d.SetF32(tick2::kOpen, std::fabs(o - h) > std::fabs(o - l) ? l : h);
    const float open = open_now();
    if (open > 0) {
      Synthetic(s, 'O', open, time, ClampVolume(lot));
      ohlc_.UpdateQuoteField(d.Exchange, d.ScripNo(), Fixed(open), "OP", time);
      EmitSynthetic(s);
    }
    if (h != open && hr > 0) {
      Synthetic(s, 'H', static_cast<float>(hr / 10000.0), time, ClampVolume(2 * lot));
      EmitSynthetic(s);
    }
    if (l != open && lr > 0) {
      Synthetic(s, 'L', static_cast<float>(lr / 10000.0), time, ClampVolume(3 * lot));
      EmitSynthetic(s);
    }
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("DayRange: ") + e.what());
  }
}

void TFormTick2Builder::AppendOpenHighLow(const Tick2& record) { AppendTick(open_high_low_, record); }

void TFormTick2Builder::TakeOpenHighLow(TickStream& out) {
  out.insert(out.end(), open_high_low_.begin(), open_high_low_.end());
  open_high_low_.clear();
}

bool TFormTick2Builder::ReadSideRates(int32_t scrip, TSideRates& rates) {
  try {
    TOHLCRow row;
    if (!ohlc_.ReadRow(' ', scrip, row)) return false;
    rates.bid_rate = row.Bid;
    rates.offer_rate = row.Offer;
    rates.last_rate = row.Last;
    return true;
  } catch (const std::exception& e) {
    Log().AddStamped(std::string("ReadRow: ") + e.what());
    return false;
  }
}

void TFormTick2Builder::UpdateFromTickFile(std::function<void()> done) {
  if (replay_) {
    Log().AddStamped("A replay is running");
    return;
  }
  replay_ = std::make_unique<Replay>();
  replay_->done = std::move(done);
  tick_file_.LoadInto(replay_->bytes);
  Log().AddStamped("Reading T2 file " + tick_file_.FileNameField());
  replay_->count = TickCount(replay_->bytes.size());
  Log().AddStamped(fmt::sprintf("%d records", static_cast<int>(replay_->count)));
  ReplayChunk();
}

void TFormTick2Builder::ReplayChunk() {
  Replay& r = *replay_;
  const auto* data = reinterpret_cast<const uint8_t*>(r.bytes.data());
  const size_t end = std::min(r.count, r.next + kReplayChunk);
  for (; r.next < end; ++r.next) {
    Tick2 t = TickAt(data, r.bytes.size(), r.next);
    if (t.Kind == 'T') ++r.trades;
    try {
      // The records were stored and sent when they came: only the tables
      // are filled again, nothing is numbered, sent or written twice.
      tables_only_ = true;
      AcceptTick(t);
    } catch (const std::exception& e) {
      Log().AddStamped(std::string("Replay: ") + e.what());
    }
    tables_only_ = false;
  }
  BatchStored();
  if (r.next < r.count) {
    // Let pending events (live ticks, timers) run before the next chunk.
    boost::asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_)] {
      if (const auto a = alive.lock(); a && *a) ReplayChunk();
    });
    return;
  }
  Log().AddStamped("Over.");
  Log().AddStamped(fmt::sprintf("%d trade records", static_cast<int>(r.trades)));
  Log().AddStamped(fmt::sprintf("%d ohlc records", ohlc_.RecordCount()));
  const auto done = std::move(r.done);
  replay_.reset();
  if (done) done();
}
