/*
 * Builds and sends a synthetic NSE derivatives broadcast for one feed kind. The constructor takes
 * today's demo instruments of the kind's tick letter and snaps each base price to the kind's price
 * step. Run sends one status message, then market-by-price packets that walk the contracts in
 * order, trading each as it is written. After each full pass it sends open-interest packets, a
 * ticker, a market watch and, every fifth pass, a news message. Every packet goes through
 * SimOutput::Emit, so no price moves for a block that will not go out. The last values of traded
 * contracts go to Finish as JSON.
 */
#include "NseDerivativesSim.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "NsePackets.h"
#include "SimOutput.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A packet carries at most four messages, so each builder below stops at four.
constexpr int kSubPackets = 4;
constexpr int kPicturesPerMessage = 2;
// With four messages of twenty tokens, one open-interest packet covers 80 contracts, which is the
// stride Run uses.
constexpr int kOIPerMessage = 20;
constexpr int kTickerPerMessage = 10;
constexpr int kWatchPerMessage = 5;

// One contract's day in wire price units: close and open stay at the base price, while ltp, high,
// low and the volume totals move in Trade.
struct Contract {
  int32_t token, scrip;
  std::string symbol;
  int32_t lot;
  int32_t close, open, high, low, ltp;  // wire price units
  int32_t ltq = 0;
  uint32_t volume = 0;
  double value = 0;  // price units x quantity, for the average
  // Starts at lot × 1000; MoveOpenInterest widens oi_high and oi_low around it.
  int32_t oi, oi_high, oi_low;
  // Only contracts that traded at least once go into the JSON.
  bool traded = false;
};

class NseDerivativesSim {
 public:
  // kind_ keeps a reference, so the kind must outlive the simulator; the feeds pass static
  // objects.
  NseDerivativesSim(const NseDerivativesFeedKind& kind, const TSimOptions& o)
      : kind_(kind), rng_(o.seed), packets_({0, kind.market_type, kind.header_size}), out_(kind.command, o) {
    const demo::TMasterSet set = demo::BuildMasterSet(Now());
    for (const demo::TInstrument& in : set.instruments) {
      if (in.exch != kind_.tick_letter) continue;
      const int32_t step = kind_.price_step;
      // The price is truncated down to a whole step and is at least one step. F&O example: 123.47
      // rupees × 100 = 12347, / 5 = 2469.4, truncated to 2469, × 5 = 12345.
      const int32_t base = std::max(step, static_cast<int32_t>(in.base_price * kind_.price_unit / step) * step);
      // A lot of at least 1 keeps trade quantities and open-interest moves non-zero.
      const int32_t lot = std::max(1, in.market_lot);
      const int32_t oi = lot * 1000;
      // The fields in order: close, open, high, low and ltp all at base, then ltq, volume and
      // value zero, then oi, oi_high and oi_low equal.
      contracts_.push_back({in.token, in.scrip_no, in.symbol, lot, base, base, base, base, base, 0, 0, 0, oi, oi, oi});
    }
  }

  int Run() {
    // Ready is false when lzo_init failed.
    if (!packets_.Ready()) return out_.Fail("the LZO library did not start");
    if (contracts_.empty()) return out_.Fail("no demo instruments for this feed");
    if (!out_.Open()) return 1;
    if (!out_.Emit([this] { return Status(6511, "Normal market is open"); })) return 1;
    // next is the contract the next market-by-price packet starts at. MarketByPrice advances it
    // and sets it back to 0 after the last contract.
    size_t next = 0;
    uint64_t round = 0;
    while (out_.More()) {
      if (!out_.Emit([&] { return MarketByPrice(next); })) return 1;
      // next is back at 0 only when a pass over all contracts has just ended, and only then does
      // the rest of the round go out.
      if (next != 0) continue;
      ++round;
      // With 170 contracts, first takes 0, 80 and 160, so three packets are sent.
      for (size_t first = 0; first < contracts_.size() && out_.More(); first += kOIPerMessage * kSubPackets)
        if (!out_.Emit([&] { return OpenInterest(first); })) return 1;
      if (!out_.Emit([this] { return Ticker(); }) || !out_.Emit([this] { return MarketWatch(); })) return 1;
      // News goes out on rounds 5, 10, 15 and so on.
      if (round % 5 == 0 && !out_.Emit([&] { return News(round); })) return 1;
    }
    return out_.Finish(LastValues());
  }

 private:
  static int32_t ExchangeNow() { return TNsePacketWriter::ExchangeTime(); }
  Bytes Message(int16_t code, const TBigEndianAppender& data) const { return packets_.Message(code, data); }
  Bytes Packet(const std::vector<Bytes>& messages) { return packets_.Packet(messages, true); }

  // Moves ltp by −3 to +3 steps, never below one step, and trades 1 to 10 lots. Example: ltp
  // 12345, step 5, move −2 gives 12335; 4 lots of 50 give ltq 200, volume +200 and value +2467000.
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
    // The draw runs from −20 to +30 lots, so open interest drifts up by five lots a message on
    // average. It never falls below one lot.
    std::uniform_int_distribution<int> oi_move(-20, 30);
    c.oi = std::max(c.lot, c.oi + oi_move(rng_) * c.lot);
    c.oi_high = std::max(c.oi_high, c.oi);
    c.oi_low = std::min(c.oi_low, c.oi);
  }

  // The 214-byte record: 32-bit token, then the cash layout two bytes on
  // (the auction block is 22 bytes wide).
  void PictureRecord(TBigEndianAppender& w, const Contract& c) {
    // The fields add up to 214 bytes: 34 bytes of trade fields, 22 zeros, ten 12-byte levels, 4
    // spare bytes, two doubles, 2 more spare bytes and 16 bytes of OHLC.
    std::uniform_int_distribution<int> qty(1, 400);
    std::uniform_int_distribution<int> orders(1, 30);
    // Average price in wire units; it is 0 until the contract has volume.
    const int32_t average = c.volume ? static_cast<int32_t>(c.value / c.volume) : 0;
    w.I32(c.token).U16(1).U16(2).I32(static_cast<int32_t>(c.volume)).I32(c.ltp);
    // The sign byte is '+' at or above close, followed by the net change ltp − close.
    w.U8(c.ltp >= c.close ? '+' : '-').U8(0).I32(c.ltp - c.close).I32(c.ltq).I32(ExchangeNow()).I32(average);
    w.Zeros(22);
    double buy = 0, sell = 0;
    // Five buy levels sit one to five steps below ltp, with buy prices never below one step. Five
    // sell levels sit the same distance above. Each level takes 1 to 400 lots.
    for (int side = 0; side < 2; ++side)
      for (int n = 1; n <= 5; ++n) {
        const int32_t q = qty(rng_) * c.lot;
        (side == 0 ? buy : sell) += q;
        const int32_t price = side == 0 ? std::max(kind_.price_step, c.ltp - n * kind_.price_step)
                                        : c.ltp + n * kind_.price_step;
        w.I32(q).I32(price).U16(static_cast<uint16_t>(orders(rng_))).U16(side == 0 ? 'B' : 'S');
      }
    // The two doubles are the summed buy and sell level quantities, each multiplied by four.
    w.U16(0).U16(0).F64(buy * 4).F64(sell * 4).U16(0);
    // Ends with close, open, high and low in that order.
    w.I32(c.close).I32(c.open).I32(c.high).I32(c.low);
  }

  // Fills up to four 7208 messages of up to two contracts each, from next onward, so one packet
  // covers up to eight contracts. With 11 contracts, the first call covers 8 and the second covers
  // 2 + 1, then wraps next to 0.
  Bytes MarketByPrice(size_t& next) {
    std::vector<Bytes> messages;
    while (messages.size() < kSubPackets && next < contracts_.size()) {
      const size_t n = std::min<size_t>(kPicturesPerMessage, contracts_.size() - next);
      TBigEndianAppender data;
      data.U16(static_cast<uint16_t>(n));
      for (size_t i = next; i < next + n; ++i) {
        Trade(contracts_[i]);
        // Notes the scrip and the day's volume after the trade; the stamps record is written when
        // this block is sent.
        NoteSimTrade(contracts_[i].scrip, contracts_[i].volume);
        PictureRecord(data, contracts_[i]);
      }
      next += n;
      messages.push_back(Message(7208, data));
    }
    // Wrapping to 0 is how Run learns that the pass ended.
    if (next >= contracts_.size()) next = 0;
    return Packet(messages);
  }

  // 7130 has no count: the records fill the message.
  Bytes OpenInterest(size_t first) {
    std::vector<Bytes> messages;
    // Each message takes up to twenty contracts from at. Each contract's open interest moves just
    // before it is written.
    for (size_t at = first; at < contracts_.size() && messages.size() < kSubPackets; at += kOIPerMessage) {
      TBigEndianAppender data;
      for (size_t i = at; i < std::min(contracts_.size(), at + kOIPerMessage); ++i) {
        MoveOpenInterest(contracts_[i]);
        data.I32(contracts_[i].token).I32(contracts_[i].oi);
      }
      messages.push_back(Message(7130, data));
    }
    return Packet(messages);
  }

  // Covers only the first ten contracts, each with the market type, its last trade and the day's
  // open-interest range.
  Bytes Ticker() {
    const size_t n = std::min<size_t>(kTickerPerMessage, contracts_.size());
    TBigEndianAppender data;
    data.U16(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
      const Contract& c = contracts_[i];
      data.I32(c.token).U16(kind_.market_type).I32(c.ltp).I32(c.ltq).I32(c.oi).I32(c.oi_high).I32(c.oi_low);
    }
    return Packet({Message(7202, data)});
  }

  // Covers only the first five contracts. Each gets three levels: a bid level steps below ltp and
  // an ask level steps above, with quantities of level lots.
  Bytes MarketWatch() {
    const size_t n = std::min<size_t>(kWatchPerMessage, contracts_.size());
    TBigEndianAppender data;
    data.U16(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; ++i) {
      const Contract& c = contracts_[i];
      data.I32(c.token);
      for (int level = 1; level <= 3; ++level)
        data.U16(1).I32(c.lot * level).I32(c.ltp - level * kind_.price_step).I32(c.lot * level)
            .I32(c.ltp + level * kind_.price_step).I32(c.ltp).I32(ExchangeNow());
      data.I32(c.oi);
    }
    return Packet({Message(7201, data)});
  }

  Bytes News(uint64_t round) {
    const std::string text = std::string("Simulated ") + kind_.command + " feed, round " + std::to_string(round);
    TBigEndianAppender data;
    // The length field holds the text's own size, and the text goes into a 239-byte field.
    data.U16(1).Text("10001", 5).Text("SYS", 3).Zeros(28).U16(static_cast<uint16_t>(text.size())).Text(text, 239);
    return Packet({Message(6501, data)});
  }

  // The 279-byte status message of the derivatives layout, normal market.
  Bytes Status(int16_t code, const std::string& text) {
    TBigEndianAppender data;
    // Every field before the text is blank or zero; only the code and text vary.
    data.I32(0).Text("", 6).Text("", 10).Text("", 2).I32(0).I32(0).Text("", 2).U16(0).U16(0).Zeros(2);
    data.U16(static_cast<uint16_t>(text.size())).Text(text, 239);
    return Packet({Message(code, data)});
  }

  // price_unit lets a reader turn wire prices back into rupees, for example ltp 12345 / 100 =
  // 123.45.
  nlohmann::json LastValues() const {
    nlohmann::json j;
    j["price_unit"] = kind_.price_unit;
    j["instruments"] = nlohmann::json::array();
    for (const Contract& c : contracts_) {
      if (!c.traded) continue;
      j["instruments"].push_back({{"token", c.token}, {"scrip", c.scrip}, {"symbol", c.symbol}, {"ltp", c.ltp},
                                  {"volume", c.volume}, {"close", c.close}, {"oi", c.oi},
                                  {"oi_high", c.oi_high}, {"oi_low", c.oi_low}});
    }
    return j;
  }

  const NseDerivativesFeedKind& kind_;
  // Seeded from --seed, so the same seed draws the same sequence of moves.
  std::mt19937 rng_;
  TNsePacketWriter packets_;
  std::vector<Contract> contracts_;
  SimOutput out_;
};

}  // namespace

// The options live in a shared_ptr so the callback, which runs during parsing, reads what CLI11
// filled in. exit_code refers to main's variable.
void AddNseDerivativesCommand(CLI::App& app, const NseDerivativesFeedKind& kind, int& exit_code) {
  auto o = std::make_shared<TSimOptions>();
  CLI::App* cmd = app.add_subcommand(kind.command, kind.description);
  AddSimOptions(cmd, *o);
  cmd->callback([o, &kind, &exit_code] { exit_code = NseDerivativesSim(kind, *o).Run(); });
}
