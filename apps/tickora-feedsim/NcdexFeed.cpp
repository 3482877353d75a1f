// The NCDEX broadcast of the demo commodities, written from the exchange's
// documented layouts: each datagram one packet (network id 1) of up to four
// records, plain (market type 1) or LZO1Z-compressed, each one message
// behind a 38-byte big-endian header. Tokens come from the NCDEX token file
// of the data root when there is one, else from the demo masters; a token
// that does not fit the records' 16-bit field cannot be sent and is left out.
#include "NcdexFeed.h"

#include <lzo/lzo1z.h>
#include <lzo/lzoconf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "SimOutput.h"
#include "store/DemoMasters.h"
#include "store/ExchTokenList.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Big-endian fields, as the exchange sends them.
class Out {
 public:
  Out& U8(uint8_t v) { b_.push_back(v); return *this; }
  Out& U16(uint16_t v) { return U8(static_cast<uint8_t>(v >> 8)).U8(static_cast<uint8_t>(v)); }
  Out& I32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    return U16(static_cast<uint16_t>(u >> 16)).U16(static_cast<uint16_t>(u));
  }
  Out& F64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int shift = 56; shift >= 0; shift -= 8) U8(static_cast<uint8_t>(bits >> shift));
    return *this;
  }
  Out& Chars(const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) U8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    return *this;
  }
  Out& Fill(size_t n) { b_.insert(b_.end(), n, 0); return *this; }
  Out& Add(const Bytes& more) { b_.insert(b_.end(), more.begin(), more.end()); return *this; }
  void Put16(size_t at, uint16_t v) {
    b_.at(at) = static_cast<uint8_t>(v >> 8);
    b_.at(at + 1) = static_cast<uint8_t>(v);
  }
  const Bytes& Get() const { return b_; }
  size_t Size() const { return b_.size(); }

 private:
  Bytes b_;
};

constexpr uint8_t kNetworkId = 1;
constexpr uint8_t kMarketType = 1;
constexpr size_t kHeaderSize = 38;
constexpr size_t kMaxCompressed = 512;
constexpr int32_t kPaiseStep = 25;
constexpr size_t kPicturesPerMessage = 2;
constexpr size_t kMessagesPerPacket = 4;
constexpr size_t kOpenInterestPerMessage = 60;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string out;
  std::string root;
  double rate = 100;
  bool fast = false;
  uint64_t count = 0;
  uint32_t seed = 1;
  std::string json;
};

struct Contract {
  uint16_t token;
  int32_t scrip;
  std::string symbol;
  int32_t close, open, high, low, last;
  int32_t last_qty = 0;
  int32_t volume = 0;
  int64_t value = 0;  // paise x quantity, for the average
  int32_t open_interest;
  int32_t lot;
  bool sent = false;
};

// The token of each NCDEX scrip number in the data root's token file.
std::map<int32_t, int32_t> TokensInFile(const std::string& root) {
  std::map<int32_t, int32_t> tokens;
  if (root.empty()) return tokens;
  SetDataRoot(root);
  std::ifstream in(MapPath(kNcdexTokenFile), std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 0; at + sizeof(TNCXTokenRecord) <= bytes.size(); at += sizeof(TNCXTokenRecord)) {
    const TNCXTokenRecord r = DecodeTokenRecord(bytes.data() + at, bytes.size() - at);
    if (r.Token > 0) tokens[r.ScripNo] = r.Token;
  }
  return tokens;
}

class NcdexFeed {
 public:
  explicit NcdexFeed(const Options& o) : o_(o), rng_(o.seed), work_(LZO1Z_999_MEM_COMPRESS) {
    const std::map<int32_t, int32_t> in_file = TokensInFile(o.root);
    const demo::TMasterSet set = demo::BuildMasterSet(Now());
    for (const demo::TInstrument& in : set.instruments) {
      if (in.exch != 'X') continue;
      int32_t token = in.token;
      if (!in_file.empty()) {
        const auto it = in_file.find(in.scrip_no);
        if (it == in_file.end()) continue;
        token = it->second;
      }
      if (token <= 0 || token > 0xFFFF) {
        ++unsendable_;
        continue;
      }
      const int32_t base = std::max(kPaiseStep, static_cast<int32_t>(in.base_price * 100 / kPaiseStep) * kPaiseStep);
      contracts_.push_back({static_cast<uint16_t>(token), in.scrip_no, in.symbol, base, base, base, base, base, 0, 0,
                            0, 1000 + 10 * static_cast<int32_t>(contracts_.size()), std::max(1, in.market_lot)});
    }
  }

  int Run() {
    std::string error;
    if (lzo_init() != LZO_E_OK) return Fail("the LZO library did not start");
    if (contracts_.empty())
      return Fail(unsendable_ ? "no demo NCDEX token fits the feed's 16-bit token field"
                              : "no NCDEX instruments in the demo masters or the token file");
    if (unsendable_)
      std::fprintf(stderr, "tickora-feedsim ncdex: %d instruments left out: tokens above 65535\n", unsendable_);
    if (!out_.Open(o_.host, o_.port, o_.out, error)) return Fail(error);
    out_.SetRate(o_.fast ? 0 : o_.rate);
    // A packet is made (and prices move) only when it will be sent, so the
    // JSON tells the last values that went out.
    const auto emit = [&](auto make) { return !More() || out_.Send(make(), error); };
    if (!emit([this] { return StatusPacket(6511, "Normal market is open"); })) return Fail(error);
    size_t next = 0;
    uint64_t round = 0;
    while (More()) {
      if (!emit([&] { return MarketByPricePacket(next); })) return Fail(error);
      if (next != 0) continue;
      ++round;
      if (!emit([this] { return OpenInterestPacket(); })) return Fail(error);
      if (round % 5 == 0 && !emit([&] { return GeneralPacket(round); })) return Fail(error);
    }
    WriteJson();
    std::fprintf(stderr, "tickora-feedsim ncdex: %llu packets sent\n", static_cast<unsigned long long>(out_.Sent()));
    return 0;
  }

 private:
  int Fail(const std::string& why) {
    std::fprintf(stderr, "tickora-feedsim ncdex: %s\n", why.c_str());
    return 1;
  }
  bool More() const { return o_.count == 0 || out_.Sent() < o_.count; }

  static int32_t LogTime() { return static_cast<int32_t>((Now() - EncodeDateTime(1980, 1, 1)) * 86400.0); }

  static Bytes Message(int16_t code, const Out& data) {
    Out m;
    m.Fill(2).I32(LogTime()).Fill(2).U16(static_cast<uint16_t>(code)).U16(0).Fill(24);
    m.U16(static_cast<uint16_t>(kHeaderSize + data.Size())).Add(data.Get());
    return m.Get();
  }

  // A record's length field (0: plain) and its bytes; the plain form when
  // compression does not fit the 512-byte limit.
  void AddRecord(Out& packet, const Bytes& message, bool compress, bool first) {
    Out image;
    image.U8(kMarketType).Fill(7).Add(message);
    Bytes body = image.Get();
    uint16_t length = 0;
    if (compress) {
      Bytes packed(body.size() + body.size() / 16 + 64 + 3);
      lzo_uint n = packed.size();
      if (lzo1z_999_compress(body.data(), body.size(), packed.data(), &n, work_.data()) == LZO_E_OK &&
          n <= kMaxCompressed) {
        packed.resize(n);
        body = std::move(packed);
        length = static_cast<uint16_t>(n);
      }
    }
    // The first record's length sits in the packet header.
    if (first) packet.Put16(4, length);
    else packet.U16(length);
    packet.Add(body);
  }

  Bytes Packet(const std::vector<Bytes>& messages, bool alternate_compression) {
    Out p;
    p.U8(kNetworkId).U8(0).U16(static_cast<uint16_t>(messages.size())).U16(0);
    for (size_t k = 0; k < messages.size(); ++k) AddRecord(p, messages[k], alternate_compression && k % 2 == 1, k == 0);
    return p.Get();
  }

  void Move(Contract& c) {
    std::uniform_int_distribution<int> step(-4, 4);
    std::uniform_int_distribution<int> lots(1, 30);
    c.last = std::max(kPaiseStep, c.last + step(rng_) * kPaiseStep);
    c.last_qty = lots(rng_) * c.lot;
    c.volume += c.last_qty;
    c.value += static_cast<int64_t>(c.last) * c.last_qty;
    c.high = std::max(c.high, c.last);
    c.low = std::min(c.low, c.last);
    c.open_interest += step(rng_) * c.lot;
    c.sent = true;
  }

  int32_t Average(const Contract& c) const { return c.volume ? static_cast<int32_t>(c.value / c.volume) : 0; }

  void MarketByPriceRecord(Out& w, const Contract& c) {
    std::uniform_int_distribution<int> qty(1, 3000);
    std::uniform_int_distribution<int> orders(1, 40);
    std::uniform_int_distribution<int> rare(0, 39);
    w.U16(c.token).U16(1).U16(2);
    w.I32(c.volume).I32(c.last);
    w.U8(c.last >= c.close ? '+' : '-').U8(0);
    w.I32(c.last - c.close).I32(c.last_qty).I32(LogTime()).I32(Average(c));
    w.Fill(22);  // auction fields
    double buy = 0, sell = 0;
    for (int side = 0; side < 2; ++side)
      for (int n = 1; n <= 5; ++n) {
        // Now and then a best quantity beyond the compact depth record.
        const int32_t q = (n == 1 && rare(rng_) == 0) ? 66000 + qty(rng_) : qty(rng_);
        (side == 0 ? buy : sell) += q;
        w.I32(q).I32(side == 0 ? std::max(kPaiseStep, c.last - n * kPaiseStep) : c.last + n * kPaiseStep);
        w.U16(static_cast<uint16_t>(orders(rng_))).Fill(2);
      }
    w.U16(0).U16(0).F64(buy * 4).F64(sell * 4).Fill(2);
    w.I32(c.close).I32(c.open).I32(c.high).I32(c.low);
  }

  // Up to four messages of two records each; every second one compressed.
  Bytes MarketByPricePacket(size_t& next) {
    std::vector<Bytes> messages;
    while (messages.size() < kMessagesPerPacket && next < contracts_.size()) {
      const size_t n = std::min(kPicturesPerMessage, contracts_.size() - next);
      Out data;
      data.U16(static_cast<uint16_t>(n));
      for (size_t i = 0; i < n; ++i) {
        Contract& c = contracts_[next + i];
        Move(c);
        MarketByPriceRecord(data, c);
      }
      next += n;
      messages.push_back(Message(7208, data));
    }
    if (next >= contracts_.size()) next = 0;
    return Packet(messages, true);
  }

  Bytes OpenInterestPacket() {
    std::vector<Bytes> messages;
    for (size_t first = 0; first < contracts_.size() && messages.size() < kMessagesPerPacket;
         first += kOpenInterestPerMessage) {
      Out data;
      const size_t end = std::min(contracts_.size(), first + kOpenInterestPerMessage);
      for (size_t i = first; i < end; ++i) data.U16(contracts_[i].token).I32(contracts_[i].open_interest);
      messages.push_back(Message(7130, data));
    }
    return Packet(messages, false);
  }

  Bytes GeneralPacket(uint64_t round) {
    const std::string text = "Simulated NCDEX feed, round " + std::to_string(round);
    Out data;
    data.U16(1).Chars("20001", 5).Chars("SYS", 3).Fill(26).U16(static_cast<uint16_t>(text.size())).Chars(text, 239);
    return Packet({Message(6501, data)}, false);
  }

  Bytes StatusPacket(int16_t code, const std::string& text) {
    Out data;
    data.Fill(10).Chars("", 10).Chars("", 2).I32(0).I32(0).Fill(2).U16(0).U8(0).U8(0);
    data.U16(static_cast<uint16_t>(text.size())).Chars(text, 239);
    return Packet({Message(code, data)}, false);
  }

  void WriteJson() {
    if (o_.json.empty()) return;
    nlohmann::json j;
    j["feed"] = "ncdex";
    j["packets"] = out_.Sent();
    j["instruments"] = nlohmann::json::array();
    for (const Contract& c : contracts_) {
      if (!c.sent) continue;
      j["instruments"].push_back({{"token", c.token}, {"scrip", c.scrip}, {"symbol", c.symbol}, {"ltp", c.last},
                                  {"ltq", c.last_qty}, {"volume", c.volume}, {"average", Average(c)},
                                  {"close", c.close}, {"high", c.high}, {"low", c.low},
                                  {"open_interest", c.open_interest}});
    }
    if (o_.json == "-") {
      std::cout << j.dump() << std::endl;
      return;
    }
    std::ofstream(o_.json) << j.dump(1) << "\n";
  }

  Options o_;
  std::mt19937 rng_;
  std::vector<uint8_t> work_;
  std::vector<Contract> contracts_;
  int unsendable_ = 0;
  SimOutput out_;
};

}  // namespace

void AddNcdexCommand(CLI::App& app, int& exit_code) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("ncdex", "send a synthetic NCDEX broadcast of the demo commodities");
  cmd->add_option("--host", o->host, "UDP destination host (default 127.0.0.1)");
  cmd->add_option("--port", o->port, "UDP destination port");
  cmd->add_option("--out", o->out, "write a raw dump file instead of sending");
  if (const char* root = std::getenv("TICKORA_ROOT")) o->root = root;
  else o->root = "./var";
  cmd->add_option("--root", o->root,
                  "data root whose NCDEX token file gives the tokens (default ./var, or TICKORA_ROOT; "
                  "without the file: the demo masters')");
  cmd->add_option("--rate", o->rate, "packets per second (default 100)");
  cmd->add_flag("--fast", o->fast, "send as fast as possible");
  cmd->add_option("--count", o->count, "packets to send, then stop (default 0: run until stopped)");
  cmd->add_option("--seed", o->seed, "random seed of the price walk");
  cmd->add_option("--json", o->json, "after a counted run, write what was sent last per instrument as JSON (- for stdout)");
  cmd->callback([o, &exit_code] { exit_code = NcdexFeed(*o).Run(); });
}
