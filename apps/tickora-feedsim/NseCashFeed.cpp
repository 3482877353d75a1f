// The NSE cash broadcast of the demo instruments, written from the exchange's
// documented layouts: each datagram one packet of up to four sub-packets,
// plain or LZO1Z-compressed, each one message behind a 40-byte big-endian
// header. Prices move as a random walk around each instrument's base price.
#include "NseCashFeed.h"

#include <lzo/lzo1z.h>
#include <lzo/lzoconf.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "SimOutput.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian writer.
struct Writer {
  Bytes b;
  void U8(uint8_t v) { b.push_back(v); }
  void U16(uint16_t v) { U8(static_cast<uint8_t>(v >> 8)); U8(static_cast<uint8_t>(v & 0xFF)); }
  void U32(uint32_t v) { U16(static_cast<uint16_t>(v >> 16)); U16(static_cast<uint16_t>(v & 0xFFFF)); }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Double(double d) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof d);
    std::memcpy(&bits, &d, sizeof d);
    U32(static_cast<uint32_t>(bits >> 32));
    U32(static_cast<uint32_t>(bits & 0xFFFFFFFFu));
  }
  void Text(const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) U8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  }
  void Zeros(size_t n) { b.insert(b.end(), n, 0); }
  void Append(const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
};

constexpr uint8_t kCashMarket = 4;
constexpr int32_t kTick = 5;  // paise
constexpr size_t kMaxCompressed = 512;
constexpr int kRecordsPerMessage = 2;
constexpr int kSubPacketsPerPacket = 4;
constexpr int kIndicesPerMessage = 5;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string out;
  double rate = 100;
  bool fast = false;
  uint64_t count = 0;
  uint32_t seed = 1;
  std::string json;
};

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
  NseCashFeed(const Options& o) : o_(o), rng_(o.seed), work_(LZO1Z_999_MEM_COMPRESS) {
    const demo::TMasterSet set = demo::BuildMasterSet(Now());
    for (const demo::TInstrument& in : set.instruments) {
      if (in.exch != 'N' || !demo::kNseCash.HoldsToken(in.token)) continue;
      const int32_t base = std::max<int32_t>(kTick, static_cast<int32_t>(in.base_price * 100 / kTick) * kTick);
      stocks_.push_back({static_cast<uint16_t>(in.token), in.scrip_no, in.symbol, base, base, base, base, base, 0, 0,
                         0, std::max(1, in.market_lot)});
    }
    int32_t level = 1850000;
    for (const demo::TIndexScrip& x : demo::kNseIndices) {
      indices_.push_back({x.name, x.scrip_no, level, level, level, level, level});
      level = level * 7 / 10 + 100000;
    }
  }

  int Run() {
    std::string error;
    if (lzo_init() != LZO_E_OK) return Fail("the LZO library did not start");
    if (stocks_.empty()) return Fail("no NSE cash instruments in the demo masters");
    if (!out_.Open(o_.host, o_.port, o_.out, error)) return Fail(error);
    out_.SetRate(o_.fast ? 0 : o_.rate);
    // A packet is made (and the walk moves) only when it will be sent, so the
    // JSON tells the last values that went out.
    const auto emit = [&](auto make) { return !More() || out_.Send(make(), error); };
    const auto status = [this] { return StatusPacket(6511, "Normal market is open"); };
    if (!emit(status)) return Fail(error);
    size_t next = 0;
    uint64_t round = 0;
    while (More()) {
      if (!emit([&] { return MarketByPricePacket(next); })) return Fail(error);
      if (next != 0) continue;
      // A full round over the instruments: indices, ticker, now and then news.
      ++round;
      if (!emit([this] { return IndexPacket(); }) || !emit([this] { return TickerPacket(); })) return Fail(error);
      if (round % 5 == 0 && (!emit([&] { return GeneralPacket(round); }) || !emit(status))) return Fail(error);
    }
    WriteJson();
    std::fprintf(stderr, "tickora-feedsim nse-cash: %llu packets sent\n", static_cast<unsigned long long>(out_.Sent()));
    return 0;
  }

 private:
  int Fail(const std::string& why) {
    std::fprintf(stderr, "tickora-feedsim nse-cash: %s\n", why.c_str());
    return 1;
  }
  bool More() const { return o_.count == 0 || out_.Sent() < o_.count; }

  static int32_t LogTime() {
    return static_cast<int32_t>((Now() - EncodeDateTime(1980, 1, 1)) * 86400.0);
  }

  Bytes Message(int16_t code, const Bytes& data) {
    Writer m;
    m.Zeros(4);
    m.I32(LogTime());
    m.Text("  ", 2);
    m.U16(static_cast<uint16_t>(code));
    m.U16(0);
    m.Zeros(24);
    m.U16(static_cast<uint16_t>(40 + data.size()));
    m.Append(data);
    return m.b;
  }

  // One sub-packet: its length field (0 for plain) and its bytes.
  void AddSubPacket(Writer& packet, const Bytes& message, bool compress) {
    Writer image;
    image.U8(kCashMarket);
    image.Zeros(7);
    image.Append(message);
    Bytes body = image.b;
    uint16_t length = 0;
    if (compress) {
      Bytes packed(image.b.size() + image.b.size() / 16 + 64 + 3);
      lzo_uint n = packed.size();
      if (lzo1z_999_compress(image.b.data(), image.b.size(), packed.data(), &n, work_.data()) == LZO_E_OK &&
          n <= kMaxCompressed) {
        packed.resize(n);
        body = packed;
        length = static_cast<uint16_t>(n);
      }
    }
    packet.U16(length);
    packet.Append(body);
  }

  Bytes Packet(const std::vector<Bytes>& messages, bool alternate_compression) {
    Writer p;
    p.U16(0);
    p.U16(static_cast<uint16_t>(messages.size()));
    for (size_t k = 0; k < messages.size(); ++k)
      AddSubPacket(p, messages[k], alternate_compression && k % 2 == 1);
    return p.b;
  }

  void Walk(Stock& s) {
    std::uniform_int_distribution<int> step(-3, 3);
    std::uniform_int_distribution<int> lots(1, 20);
    s.ltp = std::max(kTick, s.ltp + step(rng_) * kTick);
    s.ltq = lots(rng_) * s.lot;
    s.volume += static_cast<uint32_t>(s.ltq);
    s.value += static_cast<int64_t>(s.ltp) * s.ltq;
    s.high = std::max(s.high, s.ltp);
    s.low = std::min(s.low, s.ltp);
    s.traded = true;
  }

  void MbpRecord(Writer& w, const Stock& s) {
    std::uniform_int_distribution<int> qty(1, 2000);
    std::uniform_int_distribution<int> orders(1, 25);
    std::uniform_int_distribution<int> rare(0, 49);
    const int32_t average = s.volume ? static_cast<int32_t>(s.value / s.volume) : 0;
    w.U16(s.token);
    w.U16(1);  // book type
    w.U16(2);  // trading status
    w.U32(s.volume);
    w.I32(s.ltp);
    w.U8(s.ltp >= s.close ? '+' : '-');
    w.U8(0);
    w.I32(s.ltp - s.close);
    w.I32(s.ltq);
    w.I32(LogTime());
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
        w.U16(side == 0 ? 'B' : 'S');
      }
    }
    w.U16(0);
    w.U16(0);
    w.Double(total_buy * 3);
    w.Double(total_sell * 3);
    w.U16(0);
    w.I32(s.close);
    w.I32(s.open);
    w.I32(s.high);
    w.I32(s.low);
  }

  // Four sub-packets of two records each; odd sub-packets compressed.
  Bytes MarketByPricePacket(size_t& next) {
    std::vector<Bytes> messages;
    for (int k = 0; k < kSubPacketsPerPacket; ++k) {
      Writer data;
      const size_t n = std::min<size_t>(kRecordsPerMessage, stocks_.size() - next);
      data.U16(static_cast<uint16_t>(n));
      for (size_t i = 0; i < n; ++i) {
        Stock& s = stocks_[next + i];
        Walk(s);
        MbpRecord(data, s);
      }
      next += n;
      messages.push_back(Message(7208, data.b));
      if (next >= stocks_.size()) break;
    }
    if (next >= stocks_.size()) next = 0;
    return Packet(messages, true);
  }

  Bytes IndexPacket() {
    std::vector<Bytes> messages;
    std::uniform_int_distribution<int> step(-400, 400);
    for (size_t first = 0; first < indices_.size(); first += kIndicesPerMessage) {
      Writer data;
      const size_t n = std::min<size_t>(kIndicesPerMessage, indices_.size() - first);
      data.U16(static_cast<uint16_t>(n));
      for (size_t i = first; i < first + n; ++i) {
        IndexState& x = indices_[i];
        x.value = std::max(100, x.value + step(rng_));
        x.high = std::max(x.high, x.value);
        x.low = std::min(x.low, x.value);
        data.Text(x.name, 22);
        for (int32_t v : {x.value, x.high, x.low, x.open, x.close, 0, x.high, x.low, 0, 0}) data.I32(v);
        data.Zeros(10);
      }
      messages.push_back(Message(7207, data.b));
    }
    return Packet(messages, true);
  }

  Bytes TickerPacket() {
    Writer data;
    const size_t n = std::min<size_t>(10, stocks_.size());
    data.U16(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
      data.U16(stocks_[i].token);
      data.U16(kCashMarket);
      data.I32(stocks_[i].ltp);
      data.I32(stocks_[i].ltq);
      data.I32(indices_.front().value);
    }
    return Packet({Message(7202, data.b)}, false);
  }

  Bytes GeneralPacket(uint64_t round) {
    Writer data;
    const std::string text = "Simulated NSE cash feed, round " + std::to_string(round);
    data.U16(1);
    data.Text("10001", 5);
    data.Text("SYS", 3);
    data.Zeros(6);
    data.U16(static_cast<uint16_t>(text.size()));
    data.Text(text, 239);
    return Packet({Message(6501, data.b)}, false);
  }

  Bytes StatusPacket(int16_t code, const std::string& text) {
    Writer data;
    data.Text("", 10);
    data.Text("", 2);
    data.U16(0);  // normal market
    data.Zeros(2);
    data.U16(static_cast<uint16_t>(text.size()));
    data.Text(text, 239);
    return Packet({Message(code, data.b)}, false);
  }

  void WriteJson() {
    if (o_.json.empty()) return;
    nlohmann::json j;
    j["feed"] = "nse-cash";
    j["packets"] = out_.Sent();
    for (const Stock& s : stocks_) {
      if (!s.traded) continue;
      j["instruments"].push_back({{"token", s.token}, {"scrip", s.scrip}, {"symbol", s.symbol}, {"ltp", s.ltp},
                                  {"ltq", s.ltq}, {"volume", s.volume}, {"close", s.close}, {"high", s.high},
                                  {"low", s.low}});
    }
    for (const IndexState& x : indices_) j["indices"].push_back({{"name", x.name}, {"scrip", x.scrip}, {"value", x.value}});
    if (o_.json == "-") {
      std::cout << j.dump() << std::endl;
      return;
    }
    std::ofstream(o_.json) << j.dump(1) << "\n";
  }

  Options o_;
  std::mt19937 rng_;
  std::vector<uint8_t> work_;
  std::vector<Stock> stocks_;
  std::vector<IndexState> indices_;
  SimOutput out_;
};

}  // namespace

void AddNseCashCommand(CLI::App& app, int& exit_code) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("nse-cash", "send a synthetic NSE cash broadcast of the demo instruments");
  cmd->add_option("--host", o->host, "UDP destination host (default 127.0.0.1)");
  cmd->add_option("--port", o->port, "UDP destination port");
  cmd->add_option("--out", o->out, "write a raw dump file instead of sending");
  cmd->add_option("--rate", o->rate, "packets per second (default 100)");
  cmd->add_flag("--fast", o->fast, "send as fast as possible");
  cmd->add_option("--count", o->count, "packets to send, then stop (default 0: run until stopped)");
  cmd->add_option("--seed", o->seed, "random seed of the price walk");
  cmd->add_option("--json", o->json, "after a counted run, write what was sent last per instrument as JSON (- for stdout)");
  cmd->callback([o, &exit_code] { exit_code = NseCashFeed(*o).Run(); });
}
