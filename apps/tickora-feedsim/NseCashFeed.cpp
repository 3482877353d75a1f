// The NSE cash broadcast of the demo instruments, written from the exchange's
// documented layouts: each datagram one packet of up to four sub-packets,
// plain or LZO1Z-compressed, each one message behind a 40-byte big-endian
// header. Prices move as a random walk around each instrument's base price.
#include "NseCashFeed.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "NsePackets.h"
#include "SimOutput.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"

namespace {

// Market type 4 is used both in the packet writer's header and in each ticker entry.
constexpr uint8_t kCashMarket = 4;
constexpr int32_t kTick = 5;  // paise
constexpr int kRecordsPerMessage = 2;
constexpr int kSubPacketsPerPacket = 4;
constexpr int kIndicesPerMessage = 5;

// All prices are in paise on a 5-paise tick.
struct Stock {
  uint16_t token;
  int32_t scrip;
  std::string symbol;
  int32_t close, open, high, low, ltp;
  int32_t ltq = 0;
  uint32_t volume = 0;
  int64_t value = 0;  // paise x quantity, for the average
  int32_t lot;
  bool traded = false;
};

struct IndexState {
  std::string name;
  int32_t scrip;
  int32_t close, open, high, low, value;
};

class NseCashFeed {
 public:
  explicit NseCashFeed(const TSimOptions& o) : rng_(o.seed), out_("nse-cash", o) {
    const demo::TMasterSet set = demo::BuildMasterSet(Now());
    for (const demo::TInstrument& in : set.instruments) {
      // Only NSE instruments whose tokens fall within kNseCash are kept.
      if (in.exch != 'N' || !demo::kNseCash.HoldsToken(in.token)) continue;
      // The base is rounded down to a multiple of 5 paise, and is at least 5. For example, 2456.78
      // rupees gives 245678 / 5 = 49135.6, truncated to 49135, so the base is 245675.
      const int32_t base = std::max<int32_t>(kTick, static_cast<int32_t>(in.base_price * 100 / kTick) * kTick);
      stocks_.push_back({static_cast<uint16_t>(in.token), in.scrip_no, in.symbol, base, base, base, base, base, 0, 0,
                         0, std::max(1, in.market_lot)});
    }
    // Indices start at 1850000, and each next level is 70% of the previous one plus 100000:
    // 1850000, 1395000, 1076500.
    int32_t level = 1850000;
    for (const demo::TIndexScrip& x : demo::kNseIndices) {
      indices_.push_back({x.name, x.scrip_no, level, level, level, level, level});
      level = level * 7 / 10 + 100000;
    }
  }

  int Run() {
    if (!packets_.Ready()) return out_.Fail("the LZO library did not start");
    if (stocks_.empty()) return out_.Fail("no NSE cash instruments in the demo masters");
    if (!out_.Open()) return 1;
    // This lambda is reused to resend the status after each general message.
    const auto status = [this] { return StatusPacket(6511, "Normal market is open"); };
    if (!out_.Emit(status)) return 1;
    size_t next = 0;
    uint64_t round = 0;
    while (out_.More()) {
      if (!out_.Emit([&] { return MarketByPricePacket(next); })) return 1;
      // Everything below runs only when next has wrapped, once per full round.
      if (next != 0) continue;
      // A full round over the instruments: indices, ticker, now and then news.
      ++round;
      if (!out_.Emit([this] { return IndexPacket(); }) || !out_.Emit([this] { return TickerPacket(); })) return 1;
      // Every fifth round sends a general message followed by the status again.
      if (round % 5 == 0 && (!out_.Emit([&] { return GeneralPacket(round); }) || !out_.Emit(status))) return 1;
    }
    return out_.Finish(LastValues());
  }

 private:
  void Walk(Stock& s) {
    std::uniform_int_distribution<int> step(-3, 3);
    std::uniform_int_distribution<int> lots(1, 20);
    // The price moves -3 to 3 ticks and is floored at one tick.
    s.ltp = std::max(kTick, s.ltp + step(rng_) * kTick);
    s.ltq = lots(rng_) * s.lot;
    s.volume += static_cast<uint32_t>(s.ltq);
    s.value += static_cast<int64_t>(s.ltp) * s.ltq;
    s.high = std::max(s.high, s.ltp);
    s.low = std::min(s.low, s.ltp);
    s.traded = true;
  }

  void MbpRecord(TBigEndianAppender& w, const Stock& s) {
    std::uniform_int_distribution<int> qty(1, 2000);
    std::uniform_int_distribution<int> orders(1, 25);
    std::uniform_int_distribution<int> rare(0, 49);
    // The average is the integer quotient of value over volume, or 0 before any volume.
    const int32_t average = s.volume ? static_cast<int32_t>(s.value / s.volume) : 0;
    w.U16(s.token);
    w.U16(1);  // book type
    w.U16(2);  // trading status
    w.I32(s.volume);
    w.I32(s.ltp);
    w.U8(s.ltp >= s.close ? '+' : '-');
    w.U8(0);
    w.I32(s.ltp - s.close);
    w.I32(s.ltq);
    w.I32(TNsePacketWriter::ExchangeTime());
    w.I32(average);
    w.Zeros(22);  // auction fields
    double total_buy = 0, total_sell = 0;
    for (int side = 0; side < 2; ++side) {
      for (int n = 1; n <= 5; ++n) {
        // Now and then a best quantity too big for the compact depth record.
        const int32_t q = (n == 1 && rare(rng_) == 0) ? 70000 + qty(rng_) : qty(rng_);
        (side == 0 ? total_buy : total_sell) += q;
        w.I32(q);
        w.I32(side == 0 ? std::max(kTick, s.ltp - n * kTick) : s.ltp + n * kTick);
        w.U16(static_cast<uint16_t>(orders(rng_)));
        // The side letter goes into a 16-bit field.
        w.U16(side == 0 ? 'B' : 'S');
      }
    }
    w.U16(0);
    w.U16(0);
    // The side totals are the sums of the ten quantities, scaled by 3.
    w.F64(total_buy * 3);
    w.F64(total_sell * 3);
    w.U16(0);
    w.I32(s.close);
    w.I32(s.open);
    w.I32(s.high);
    w.I32(s.low);
  }

  // Four sub-packets of two records each; odd sub-packets compressed.
  std::vector<uint8_t> MarketByPricePacket(size_t& next) {
    std::vector<std::vector<uint8_t>> messages;
    // Up to four sub-packets are filled, stopping early once the last stock has gone out.
    for (int k = 0; k < kSubPacketsPerPacket; ++k) {
      TBigEndianAppender data;
      // next is always below the stock count here, so n is 2, or 1 when a single stock remains.
      const size_t n = std::min<size_t>(kRecordsPerMessage, stocks_.size() - next);
      data.U16(static_cast<uint16_t>(n));
      for (size_t i = 0; i < n; ++i) {
        Stock& s = stocks_[next + i];
        Walk(s);
        NoteSimTrade(s.scrip, s.volume);
        MbpRecord(data, s);
      }
      next += n;
      messages.push_back(packets_.Message(7208, data));
      if (next >= stocks_.size()) break;
    }
    // Wrapping to 0 tells Run that a round is complete.
    if (next >= stocks_.size()) next = 0;
    return packets_.Packet(messages, true);
  }

  std::vector<uint8_t> IndexPacket() {
    std::vector<std::vector<uint8_t>> messages;
    std::uniform_int_distribution<int> step(-400, 400);
    // Indices go five to a message, and all of them go into one packet.
    for (size_t first = 0; first < indices_.size(); first += kIndicesPerMessage) {
      TBigEndianAppender data;
      const size_t n = std::min<size_t>(kIndicesPerMessage, indices_.size() - first);
      data.U16(static_cast<uint16_t>(n));
      for (size_t i = first; i < first + n; ++i) {
        IndexState& x = indices_[i];
        // Each index moves -400 to 400 and is floored at 100.
        x.value = std::max(100, x.value + step(rng_));
        x.high = std::max(x.high, x.value);
        x.low = std::min(x.low, x.value);
        data.Text(x.name, 22);
        // After the 22-byte name come ten 32-bit fields: value, high, low, open, close, 0, high,
        // low, 0, 0.
        for (int32_t v : {x.value, x.high, x.low, x.open, x.close, 0, x.high, x.low, 0, 0}) data.I32(v);
        data.Zeros(10);
      }
      messages.push_back(packets_.Message(7207, data));
    }
    return packets_.Packet(messages, true);
  }

  std::vector<uint8_t> TickerPacket() {
    TBigEndianAppender data;
    // Only the first ten stocks, at their current prices, are included. Each entry carries the
    // first index's value.
    const size_t n = std::min<size_t>(10, stocks_.size());
    data.U16(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
      data.U16(stocks_[i].token);
      data.U16(kCashMarket);
      data.I32(stocks_[i].ltp);
      data.I32(stocks_[i].ltq);
      data.I32(indices_.front().value);
    }
    return packets_.Packet({packets_.Message(7202, data)}, false);
  }

  std::vector<uint8_t> GeneralPacket(uint64_t round) {
    TBigEndianAppender data;
    const std::string text = "Simulated NSE cash feed, round " + std::to_string(round);
    data.U16(1);
    data.Text("10001", 5);
    data.Text("SYS", 3);
    data.Zeros(6);
    data.U16(static_cast<uint16_t>(text.size()));
    data.Text(text, 239);
    return packets_.Packet({packets_.Message(6501, data)}, false);
  }

  std::vector<uint8_t> StatusPacket(int16_t code, const std::string& text) {
    TBigEndianAppender data;
    data.Text("", 10);
    data.Text("", 2);
    data.U16(0);  // normal market
    data.Zeros(2);
    data.U16(static_cast<uint16_t>(text.size()));
    data.Text(text, 239);
    return packets_.Packet({packets_.Message(code, data)}, false);
  }

  nlohmann::json LastValues() const {
    nlohmann::json j;
    j["instruments"] = nlohmann::json::array();
    for (const Stock& s : stocks_) {
      if (!s.traded) continue;
      j["instruments"].push_back({{"token", s.token}, {"scrip", s.scrip}, {"symbol", s.symbol}, {"ltp", s.ltp},
                                  {"ltq", s.ltq}, {"volume", s.volume}, {"close", s.close}, {"high", s.high},
                                  {"low", s.low}});
    }
    // Every index is listed, whether or not it has moved.
    for (const IndexState& x : indices_) j["indices"].push_back({{"name", x.name}, {"scrip", x.scrip}, {"value", x.value}});
    return j;
  }

  std::mt19937 rng_;
  // The cash packets use network id 0, market type 4 and a 40-byte header.
  TNsePacketWriter packets_{{0, kCashMarket, 40}};
  std::vector<Stock> stocks_;
  std::vector<IndexState> indices_;
  SimOutput out_;
};

}  // namespace

void AddNseCashCommand(CLI::App& app, int& exit_code) {
  auto o = std::make_shared<TSimOptions>();
  CLI::App* cmd = app.add_subcommand("nse-cash", "send a synthetic NSE cash broadcast of the demo instruments");
  AddSimOptions(cmd, *o);
  // The feed is built inside the callback, after parsing, so it sees the final options.
  cmd->callback([o, &exit_code] { exit_code = NseCashFeed(*o).Run(); });
}
