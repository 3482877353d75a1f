// The NCDEX broadcast of the demo commodities, written from the exchange's
// documented layouts: each datagram one packet (network id 1) of up to four
// records, plain (market type 1) or LZO1Z-compressed, each one message
// behind a 38-byte big-endian header. Tokens come from the NCDEX token file
// of the data root when there is one, else from the demo masters; a token
// that does not fit the records' 16-bit field cannot be sent and is left out.
#include "NcdexFeed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "NsePackets.h"
#include "SimOutput.h"
#include "store/DemoMasters.h"
#include "store/ExchTokenList.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each message holds two market-by-price records, each packet at most four messages, and each
// open-interest message at most 60 entries.
constexpr uint8_t kNetworkId = 1;
constexpr uint8_t kMarketType = 1;
constexpr size_t kHeaderSize = 38;
constexpr int32_t kPaiseStep = 25;
constexpr size_t kPicturesPerMessage = 2;
constexpr size_t kMessagesPerPacket = 4;
constexpr size_t kOpenInterestPerMessage = 60;

// Prices are in paise on a 25-paise step. open_interest moves in whole lots.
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
  // An empty root yields an empty map, so the constructor falls back to the demo masters' tokens.
  if (root.empty()) return tokens;
  // SetDataRoot changes the root that MapPath resolves against for the rest of the run.
  SetDataRoot(root);
  // A missing file reads as no bytes, which yields an empty map and the same fallback.
  std::ifstream in(MapPath(kNcdexTokenFile), std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole records are decoded. A trailing partial record is ignored.
  for (size_t at = 0; at + sizeof(TNCXTokenRecord) <= bytes.size(); at += sizeof(TNCXTokenRecord)) {
    const TNCXTokenRecord r = DecodeTokenRecord(bytes.data() + at, bytes.size() - at);
    // Records with a token of zero or less are skipped. A later record for the same scrip number
    // overwrites an earlier one.
    if (r.Token > 0) tokens[r.ScripNo] = r.Token;
  }
  return tokens;
}

class NcdexFeed {
 public:
  NcdexFeed(const TSimOptions& o, const std::string& root) : rng_(o.seed), out_("ncdex", o) {
    const std::map<int32_t, int32_t> in_file = TokensInFile(root);
    const demo::TMasterSet set = demo::BuildMasterSet(Now());
    for (const demo::TInstrument& in : set.instruments) {
      if (in.exch != 'X') continue;
      int32_t token = in.token;
      // Once the file gives any tokens, an instrument absent from it is dropped without being
      // counted as unsendable.
      if (!in_file.empty()) {
        const auto it = in_file.find(in.scrip_no);
        if (it == in_file.end()) continue;
        token = it->second;
      }
      // The records carry the token in a U16, so anything outside 1 to 65535 is counted and left
      // out.
      if (token <= 0 || token > 0xFFFF) {
        ++unsendable_;
        continue;
      }
      // The base price is rounded down to a multiple of 25 paise, and is at least 25. For example,
      // 101.37 rupees gives 10137 / 25 = 405.48, truncated to 405, so the base is 10125.
      const int32_t base = std::max(kPaiseStep, static_cast<int32_t>(in.base_price * 100 / kPaiseStep) * kPaiseStep);
      // Open interest starts at 1000 plus 10 per earlier contract: 1000, 1010, 1020 and so on. The
      // lot is at least 1.
      contracts_.push_back({static_cast<uint16_t>(token), in.scrip_no, in.symbol, base, base, base, base, base, 0, 0,
                            0, 1000 + 10 * static_cast<int32_t>(contracts_.size()), std::max(1, in.market_lot)});
    }
  }

  int Run() {
    // The LZO check comes before anything is opened or sent.
    if (!packets_.Ready()) return out_.Fail("the LZO library did not start");
    if (contracts_.empty())
      return out_.Fail(unsendable_ ? "no demo NCDEX token fits the feed's 16-bit token field"
                                   : "no NCDEX instruments in the demo masters or the token file");
    if (unsendable_)
      std::fprintf(stderr, "tickora-feedsim ncdex: %d instruments left out: tokens above 65535\n", unsendable_);
    if (!out_.Open()) return 1;
    // The first packet out is always the normal-market status.
    if (!out_.Emit([this] { return StatusPacket(6511, "Normal market is open"); })) return 1;
    size_t next = 0;
    uint64_t round = 0;
    while (out_.More()) {
      if (!out_.Emit([&] { return MarketByPricePacket(next); })) return 1;
      // next returns to 0 only after the last contract has gone out. A full round is followed by
      // an open-interest packet, and every fifth round also by a general message.
      if (next != 0) continue;
      ++round;
      if (!out_.Emit([this] { return OpenInterestPacket(); })) return 1;
      if (round % 5 == 0 && !out_.Emit([&] { return GeneralPacket(round); })) return 1;
    }
    return out_.Finish(LastValues());
  }

 private:
  static int32_t LogTime() { return TNsePacketWriter::ExchangeTime(); }
  Bytes Message(int16_t code, const TBigEndianAppender& data) const { return packets_.Message(code, data); }
  Bytes Packet(const std::vector<Bytes>& messages, bool compress_odd) { return packets_.Packet(messages, compress_odd); }

  void Move(Contract& c) {
    std::uniform_int_distribution<int> step(-4, 4);
    std::uniform_int_distribution<int> lots(1, 30);
    // The price moves -4 to 4 steps of 25 paise and is floored at 25.
    c.last = std::max(kPaiseStep, c.last + step(rng_) * kPaiseStep);
    // The traded quantity is 1 to 30 whole lots.
    c.last_qty = lots(rng_) * c.lot;
    c.volume += c.last_qty;
    c.value += static_cast<int64_t>(c.last) * c.last_qty;
    c.high = std::max(c.high, c.last);
    c.low = std::min(c.low, c.last);
    // Open interest drifts by -4 to 4 lots, drawn from the same step distribution.
    c.open_interest += step(rng_) * c.lot;
    c.sent = true;
  }

  int32_t Average(const Contract& c) const { return c.volume ? static_cast<int32_t>(c.value / c.volume) : 0; }

  void MarketByPriceRecord(TBigEndianAppender& w, const Contract& c) {
    std::uniform_int_distribution<int> qty(1, 3000);
    std::uniform_int_distribution<int> orders(1, 40);
    std::uniform_int_distribution<int> rare(0, 39);
    // The leading fields match the NSE cash record: token, book type 1, trading status 2.
    w.U16(c.token).U16(1).U16(2);
    w.I32(c.volume).I32(c.last);
    // '+' is written when last is at or above the close. The change itself follows as a signed
    // value.
    w.U8(c.last >= c.close ? '+' : '-').U8(0);
    w.I32(c.last - c.close).I32(c.last_qty).I32(LogTime()).I32(Average(c));
    w.Zeros(22);  // auction fields
    double buy = 0, sell = 0;
    for (int side = 0; side < 2; ++side)
      for (int n = 1; n <= 5; ++n) {
        // Now and then a best quantity beyond the compact depth record.
        const int32_t q = (n == 1 && rare(rng_) == 0) ? 66000 + qty(rng_) : qty(rng_);
        (side == 0 ? buy : sell) += q;
        // Bids step down from last by 25 paise, floored at 25, and asks step up. Last 10125 gives
        // bids 10100 down to 10000 and asks 10150 up to 10250.
        w.I32(q).I32(side == 0 ? std::max(kPaiseStep, c.last - n * kPaiseStep) : c.last + n * kPaiseStep);
        w.U16(static_cast<uint16_t>(orders(rng_))).Zeros(2);
      }
    // The side totals are the sums of the ten quantities, scaled by 4.
    w.U16(0).U16(0).F64(buy * 4).F64(sell * 4).Zeros(2);
    w.I32(c.close).I32(c.open).I32(c.high).I32(c.low);
  }

  // Up to four messages of two records each; every second one compressed.
  Bytes MarketByPricePacket(size_t& next) {
    std::vector<Bytes> messages;
    // Filling stops at four messages or at the end of the contracts, whichever comes first.
    while (messages.size() < kMessagesPerPacket && next < contracts_.size()) {
      // With an odd number of contracts left, the final message holds a single record.
      const size_t n = std::min(kPicturesPerMessage, contracts_.size() - next);
      TBigEndianAppender data;
      // Each message starts with its record count.
      data.U16(static_cast<uint16_t>(n));
      for (size_t i = 0; i < n; ++i) {
        Contract& c = contracts_[next + i];
        Move(c);
        NoteSimTrade(c.scrip, static_cast<uint32_t>(c.volume));
        MarketByPriceRecord(data, c);
      }
      next += n;
      messages.push_back(Message(7208, data));
    }
    // Resetting to 0 is how Run learns that a full round has been sent.
    if (next >= contracts_.size()) next = 0;
    return Packet(messages, true);
  }

  Bytes OpenInterestPacket() {
    std::vector<Bytes> messages;
    // Four messages of 60 entries cap one open-interest packet at 240 contracts. Contracts beyond
    // the 240th are not included.
    for (size_t first = 0; first < contracts_.size() && messages.size() < kMessagesPerPacket;
         first += kOpenInterestPerMessage) {
      TBigEndianAppender data;
      const size_t end = std::min(contracts_.size(), first + kOpenInterestPerMessage);
      // Each entry is the 16-bit token followed by the 32-bit open interest.
      for (size_t i = first; i < end; ++i) data.U16(contracts_[i].token).I32(contracts_[i].open_interest);
      messages.push_back(Message(7130, data));
    }
    return Packet(messages, false);
  }

  Bytes GeneralPacket(uint64_t round) {
    const std::string text = "Simulated NCDEX feed, round " + std::to_string(round);
    TBigEndianAppender data;
    // The text length is written before the text, which fills a 239-byte field.
    data.U16(1).Text("20001", 5).Text("SYS", 3).Zeros(26).U16(static_cast<uint16_t>(text.size())).Text(text, 239);
    return Packet({Message(6501, data)}, false);
  }

  Bytes StatusPacket(int16_t code, const std::string& text) {
    TBigEndianAppender data;
    // Every status field before the text is zero or blank.
    data.Zeros(10).Text("", 10).Text("", 2).I32(0).I32(0).Zeros(2).U16(0).U8(0).U8(0);
    data.U16(static_cast<uint16_t>(text.size())).Text(text, 239);
    return Packet({Message(code, data)}, false);
  }

  nlohmann::json LastValues() const {
    nlohmann::json j;
    j["instruments"] = nlohmann::json::array();
    for (const Contract& c : contracts_) {
      // Contracts that have never moved are left out.
      if (!c.sent) continue;
      j["instruments"].push_back({{"token", c.token}, {"scrip", c.scrip}, {"symbol", c.symbol}, {"ltp", c.last},
                                  {"ltq", c.last_qty}, {"volume", c.volume}, {"average", Average(c)},
                                  {"close", c.close}, {"high", c.high}, {"low", c.low},
                                  {"open_interest", c.open_interest}});
    }
    return j;
  }

  std::mt19937 rng_;
  // The packet writer is configured with network id 1, market type 1 and a 38-byte header.
  TNsePacketWriter packets_{{kNetworkId, kMarketType, kHeaderSize}};
  std::vector<Contract> contracts_;
  int unsendable_ = 0;
  SimOutput out_;
};

}  // namespace

void AddNcdexCommand(CLI::App& app, int& exit_code) {
  auto o = std::make_shared<TSimOptions>();
  // The root comes from TICKORA_ROOT when it is set, else ./var. --root replaces either.
  auto root = std::make_shared<std::string>(std::getenv("TICKORA_ROOT") ? std::getenv("TICKORA_ROOT") : "./var");
  CLI::App* cmd = app.add_subcommand("ncdex", "send a synthetic NCDEX broadcast of the demo commodities");
  AddSimOptions(cmd, *o);
  cmd->add_option("--root", *root,
                  "data root whose NCDEX token file gives the tokens (default ./var, or TICKORA_ROOT; "
                  "without the file: the demo masters')");
  // The feed is built inside the callback, after parsing, so it sees the final root and options.
  cmd->callback([o, root, &exit_code] { exit_code = NcdexFeed(*o, *root).Run(); });
}
