#include "NseDerivativesSim.h"

#include <lzo/lzo1z.h>
#include <lzo/lzoconf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "SimOutput.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Network-order fields appended to a byte vector.
class BigEndian {
 public:
  BigEndian& Byte(uint8_t v) { out_.push_back(v); return *this; }
  BigEndian& Short(uint16_t v) { return Byte(static_cast<uint8_t>(v >> 8)).Byte(static_cast<uint8_t>(v)); }
  BigEndian& Long(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return Short(static_cast<uint16_t>(u >> 16)).Short(static_cast<uint16_t>(u));
  }
  BigEndian& Real(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return Long(static_cast<int32_t>(bits >> 32)).Long(static_cast<int32_t>(bits));
  }
  BigEndian& Chars(const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) Byte(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  BigEndian& Blank(size_t n) { out_.insert(out_.end(), n, 0); return *this; }
  BigEndian& Add(const Bytes& b) { out_.insert(out_.end(), b.begin(), b.end()); return *this; }
  const Bytes& Out() const { return out_; }
  size_t Size() const { return out_.size(); }

 private:
  Bytes out_;
};

constexpr size_t kMaxCompressedLength = 512;
constexpr int kSubPackets = 4;
constexpr int kPicturesPerMessage = 2;
constexpr int kOIPerMessage = 20;
constexpr int kTickerPerMessage = 10;
constexpr int kWatchPerMessage = 5;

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

struct Contract {
  int32_t token, scrip;
  std::string symbol;
  int32_t lot;
  int32_t close, open, high, low, ltp;  // wire price units
  int32_t ltq = 0;
  uint32_t volume = 0;
  double value = 0;  // price units x quantity, for the average
  int32_t oi, oi_high, oi_low;
  bool traded = false;
};

class NseDerivativesSim {
 public:
  NseDerivativesSim(const NseDerivativesFeedKind& kind, const Options& o)
      : kind_(kind), o_(o), rng_(o.seed), lzo_work_(LZO1Z_999_MEM_COMPRESS) {
    const demo::TMasterSet set = demo::BuildMasterSet(Now());
    for (const demo::TInstrument& in : set.instruments) {
      if (in.exch != kind_.tick_letter) continue;
      const int32_t step = kind_.price_step;
      const int32_t base = std::max(step, static_cast<int32_t>(in.base_price * kind_.price_unit / step) * step);
      const int32_t lot = std::max(1, in.market_lot);
      const int32_t oi = lot * 1000;
      contracts_.push_back({in.token, in.scrip_no, in.symbol, lot, base, base, base, base, base, 0, 0, 0, oi, oi, oi});
    }
  }

  int Run() {
    std::string error;
    if (lzo_init() != LZO_E_OK) return Fail("the LZO library did not start");
    if (contracts_.empty()) return Fail("no demo instruments for this feed");
    if (!out_.Open(o_.host, o_.port, o_.out, error)) return Fail(error);
    out_.SetRate(o_.fast ? 0 : o_.rate);
    // Each packet is made only when it will go out, so the JSON holds the
    // last values sent.
    const auto send = [&](auto make) { return !More() || out_.Send(make(), error); };
    if (!send([this] { return Status(6511, "Normal market is open"); })) return Fail(error);
    size_t next = 0;
    uint64_t round = 0;
    while (More()) {
      if (!send([&] { return MarketByPrice(next); })) return Fail(error);
      if (next != 0) continue;
      ++round;
      for (size_t first = 0; first < contracts_.size() && More(); first += kOIPerMessage * kSubPackets)
        if (!send([&] { return OpenInterest(first); })) return Fail(error);
      if (!send([this] { return Ticker(); }) || !send([this] { return MarketWatch(); })) return Fail(error);
      if (round % 5 == 0 && !send([&] { return News(round); })) return Fail(error);
    }
    WriteJson();
    std::fprintf(stderr, "tickora-feedsim %s: %llu packets sent\n", kind_.command,
                 static_cast<unsigned long long>(out_.Sent()));
    return 0;
  }

 private:
  int Fail(const std::string& why) {
    std::fprintf(stderr, "tickora-feedsim %s: %s\n", kind_.command, why.c_str());
    return 1;
  }
  bool More() const { return o_.count == 0 || out_.Sent() < o_.count; }
  static int32_t ExchangeNow() { return static_cast<int32_t>((Now() - EncodeDateTime(1980, 1, 1)) * 86400.0); }

  // The message header (its reserved lead, time, code, length) and the data.
  Bytes Message(int16_t code, const Bytes& data) const {
    BigEndian m;
    m.Blank(kind_.header_size - 36).Long(ExchangeNow()).Chars("  ", 2).Short(static_cast<uint16_t>(code)).Short(0);
    m.Blank(24).Short(static_cast<uint16_t>(kind_.header_size + data.size())).Add(data);
    return m.Out();
  }

  // Up to four messages in one packet; every second one compressed when it fits.
  Bytes Packet(const std::vector<Bytes>& messages) {
    BigEndian p;
    p.Short(0).Short(static_cast<uint16_t>(messages.size()));
    for (size_t k = 0; k < messages.size(); ++k) {
      BigEndian image;
      image.Byte(kind_.market_type).Blank(7).Add(messages[k]);
      const Bytes packed = k % 2 == 1 ? Compress(image.Out()) : Bytes();
      if (packed.empty()) p.Short(0).Add(image.Out());
      else p.Short(static_cast<uint16_t>(packed.size())).Add(packed);
    }
    return p.Out();
  }

  // Empty when it does not fit a sub-packet.
  Bytes Compress(const Bytes& image) {
    Bytes packed(image.size() + image.size() / 16 + 67);
    lzo_uint n = packed.size();
    if (lzo1z_999_compress(image.data(), image.size(), packed.data(), &n, lzo_work_.data()) != LZO_E_OK ||
        n > kMaxCompressedLength)
      return {};
    packed.resize(n);
    return packed;
  }

  void Trade(Contract& c) {
    std::uniform_int_distribution<int> move(-3, 3);
    std::uniform_int_distribution<int> lots(1, 10);
    c.ltp = std::max(kind_.price_step, c.ltp + move(rng_) * kind_.price_step);
    c.ltq = lots(rng_) * c.lot;
    c.volume += static_cast<uint32_t>(c.ltq);
    c.value += static_cast<double>(c.ltp) * c.ltq;
    c.high = std::max(c.high, c.ltp);
    c.low = std::min(c.low, c.ltp);
    c.traded = true;
  }

  // Open interest moves as its own message goes out.
  void MoveOpenInterest(Contract& c) {
    std::uniform_int_distribution<int> oi_move(-20, 30);
    c.oi = std::max(c.lot, c.oi + oi_move(rng_) * c.lot);
    c.oi_high = std::max(c.oi_high, c.oi);
    c.oi_low = std::min(c.oi_low, c.oi);
  }

  // The 214-byte record: 32-bit token, then the cash layout two bytes on
  // (the auction block is 22 bytes wide).
  void PictureRecord(BigEndian& w, const Contract& c) {
    std::uniform_int_distribution<int> qty(1, 400);
    std::uniform_int_distribution<int> orders(1, 30);
    const int32_t average = c.volume ? static_cast<int32_t>(c.value / c.volume) : 0;
    w.Long(c.token).Short(1).Short(2).Long(static_cast<int32_t>(c.volume)).Long(c.ltp);
    w.Byte(c.ltp >= c.close ? '+' : '-').Byte(0).Long(c.ltp - c.close).Long(c.ltq).Long(ExchangeNow()).Long(average);
    w.Blank(22);
    double buy = 0, sell = 0;
    for (int side = 0; side < 2; ++side)
      for (int n = 1; n <= 5; ++n) {
        const int32_t q = qty(rng_) * c.lot;
        (side == 0 ? buy : sell) += q;
        const int32_t price = side == 0 ? std::max(kind_.price_step, c.ltp - n * kind_.price_step)
                                        : c.ltp + n * kind_.price_step;
        w.Long(q).Long(price).Short(static_cast<uint16_t>(orders(rng_))).Short(side == 0 ? 'B' : 'S');
      }
    w.Short(0).Short(0).Real(buy * 4).Real(sell * 4).Short(0);
    w.Long(c.close).Long(c.open).Long(c.high).Long(c.low);
  }

  Bytes MarketByPrice(size_t& next) {
    std::vector<Bytes> messages;
    while (messages.size() < kSubPackets && next < contracts_.size()) {
      const size_t n = std::min<size_t>(kPicturesPerMessage, contracts_.size() - next);
      BigEndian data;
      data.Short(static_cast<uint16_t>(n));
      for (size_t i = next; i < next + n; ++i) {
        Trade(contracts_[i]);
        PictureRecord(data, contracts_[i]);
      }
      next += n;
      messages.push_back(Message(7208, data.Out()));
    }
    if (next >= contracts_.size()) next = 0;
    return Packet(messages);
  }

  // 7130 has no count: the records fill the message.
  Bytes OpenInterest(size_t first) {
    std::vector<Bytes> messages;
    for (size_t at = first; at < contracts_.size() && messages.size() < kSubPackets; at += kOIPerMessage) {
      BigEndian data;
      for (size_t i = at; i < std::min(contracts_.size(), at + kOIPerMessage); ++i) {
        MoveOpenInterest(contracts_[i]);
        data.Long(contracts_[i].token).Long(contracts_[i].oi);
      }
      messages.push_back(Message(7130, data.Out()));
    }
    return Packet(messages);
  }

  Bytes Ticker() {
    const size_t n = std::min<size_t>(kTickerPerMessage, contracts_.size());
    BigEndian data;
    data.Short(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
      const Contract& c = contracts_[i];
      data.Long(c.token).Short(kind_.market_type).Long(c.ltp).Long(c.ltq).Long(c.oi).Long(c.oi_high).Long(c.oi_low);
    }
    return Packet({Message(7202, data.Out())});
  }

  Bytes MarketWatch() {
    const size_t n = std::min<size_t>(kWatchPerMessage, contracts_.size());
    BigEndian data;
    data.Short(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
      const Contract& c = contracts_[i];
      data.Long(c.token);
      for (int level = 1; level <= 3; ++level)
        data.Short(1).Long(c.lot * level).Long(c.ltp - level * kind_.price_step).Long(c.lot * level)
            .Long(c.ltp + level * kind_.price_step).Long(c.ltp).Long(ExchangeNow());
      data.Long(c.oi);
    }
    return Packet({Message(7201, data.Out())});
  }

  Bytes News(uint64_t round) {
    const std::string text = std::string("Simulated ") + kind_.command + " feed, round " + std::to_string(round);
    BigEndian data;
    data.Short(1).Chars("10001", 5).Chars("SYS", 3).Blank(28).Short(static_cast<uint16_t>(text.size())).Chars(text, 239);
    return Packet({Message(6501, data.Out())});
  }

  // The 279-byte status message of the derivatives layout, normal market.
  Bytes Status(int16_t code, const std::string& text) {
    BigEndian data;
    data.Long(0).Chars("", 6).Chars("", 10).Chars("", 2).Long(0).Long(0).Chars("", 2).Short(0).Short(0).Blank(2);
    data.Short(static_cast<uint16_t>(text.size())).Chars(text, 239);
    return Packet({Message(code, data.Out())});
  }

  void WriteJson() {
    if (o_.json.empty()) return;
    nlohmann::json j;
    j["feed"] = kind_.command;
    j["packets"] = out_.Sent();
    j["price_unit"] = kind_.price_unit;
    for (const Contract& c : contracts_) {
      if (!c.traded) continue;
      j["instruments"].push_back({{"token", c.token}, {"scrip", c.scrip}, {"symbol", c.symbol}, {"ltp", c.ltp},
                                  {"volume", c.volume}, {"close", c.close}, {"oi", c.oi},
                                  {"oi_high", c.oi_high}, {"oi_low", c.oi_low}});
    }
    if (o_.json == "-") {
      std::cout << j.dump() << std::endl;
      return;
    }
    std::ofstream(o_.json) << j.dump(1) << "\n";
  }

  const NseDerivativesFeedKind& kind_;
  Options o_;
  std::mt19937 rng_;
  Bytes lzo_work_;
  std::vector<Contract> contracts_;
  SimOutput out_;
};

}  // namespace

void AddNseDerivativesCommand(CLI::App& app, const NseDerivativesFeedKind& kind, int& exit_code) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(kind.command, kind.description);
  cmd->add_option("--host", o->host, "UDP destination host (default 127.0.0.1)");
  cmd->add_option("--port", o->port, "UDP destination port");
  cmd->add_option("--out", o->out, "write a raw dump file instead of sending");
  cmd->add_option("--rate", o->rate, "packets per second (default 100)");
  cmd->add_flag("--fast", o->fast, "send as fast as possible");
  cmd->add_option("--count", o->count, "packets to send, then stop (default 0: run until stopped)");
  cmd->add_option("--seed", o->seed, "random seed of the price walk");
  cmd->add_option("--json", o->json, "after a counted run, write what was sent last per instrument as JSON (- for stdout)");
  cmd->callback([o, &kind, &exit_code] { exit_code = NseDerivativesSim(kind, *o).Run(); });
}
