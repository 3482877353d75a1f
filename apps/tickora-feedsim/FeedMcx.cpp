// The MCX exchange feed of the demo contracts: each block is one packet, a
// zlib stream of market-by-price messages for the next few contracts.
#include "FeedMcx.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "SimMarket.h"
#include "SimOutput.h"
#include "support/ByteAppender.h"
#include "support/Clock.h"

namespace {

constexpr int kMessagesPerPacket = 3;
constexpr uint16_t kMarketByPrice = 31038;

// McxFeed keeps one quote and one open-interest figure per contract, at the same index as in
// contracts. next is the contract the following message starts from, and it wraps round the list.
struct McxFeed {
  TSimRandom rnd;
  std::vector<demo::TInstrument> contracts = DemoInstruments('M');
  std::vector<TSimQuote> quotes;
  std::vector<int32_t> open_interest;
  size_t next = 0;

  explicit McxFeed(uint32_t seed) : rnd(seed) {
    for (const demo::TInstrument& in : contracts) {
      quotes.emplace_back();
      quotes.back().Start(in.base_price, 100);
      // Open interest starts at a random 1000 to 20000. Each message then moves it by -20 to 20.
      open_interest.push_back(rnd.Between(1000, 20000));
    }
  }

  // The 227-byte body of one market-by-price message.
  void Body(TByteAppender& w, size_t k, int32_t seconds) {
    TSimQuote& q = quotes[k];
    q.Trade(rnd);
    NoteSimTrade(contracts[k].scrip_no, static_cast<uint32_t>(q.volume));
    open_interest[k] += rnd.Between(-20, 20);
    w.U8(0).I32(contracts[k].token).U8(0).Ch('F').I32(q.volume).I32(q.last).I32(q.last_qty).I32(seconds)
        .I32(q.Average());
    for (int side = 0; side < 2; ++side)
      for (int l = 1; l <= 5; ++l) w.I32(rnd.Between(1, 60)).I32(q.last + (side ? l : -l) * q.tick).Zeros(6);
    w.F64(rnd.Between(100, 3000)).F64(rnd.Between(100, 3000)).Zeros(2).I32(q.close).I32(q.open).I32(q.high).I32(q.low)
        .Zeros(2).I32(open_interest[k]).I32(q.trades).Zeros(8).F64(static_cast<double>(q.value_paise));
  }

  std::vector<uint8_t> Block() {
    // Seconds since 1970 on the exchange's clock, taken as is.
    const int32_t seconds = static_cast<int32_t>(std::lround((Now() - 25569.0) * 86400.0));
    TByteAppender plain;
    // next advances after each message, modulo the contract count. A packet therefore covers three
    // consecutive contracts, wrapping from the last one to the first.
    for (int i = 0; i < kMessagesPerPacket; ++i, next = (next + 1) % contracts.size()) {
      TByteAppender body;
      Body(body, next, seconds);
      // Each message gets a five-digit, space-padded length that counts the body plus 16. A
      // 227-byte body gives "  243". After the length come four zero bytes, the message code and
      // ten zero bytes.
      plain.Raw(fmt::format("{:5d}", body.Size() + 16)).Zeros(4).U16(kMarketByPrice).Zeros(10).Raw(body.Bytes());
    }
    // compressBound sizes the buffer for the worst case. compress2 then sets n to the real length,
    // and resize trims the buffer to it.
    uLongf n = compressBound(static_cast<uLong>(plain.Size()));
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, plain.Bytes().data(), static_cast<uLong>(plain.Size()), Z_DEFAULT_COMPRESSION);
    z.resize(n);
    TByteAppender packet;
    // The packet is the compressed length as five zero-padded digits, then the zlib stream. A
    // 180-byte stream gives "00180".
    packet.Raw(fmt::format("{:05d}", z.size())).Raw(z);
    return packet.Bytes();
  }

  // Prices in paise, as sent.
  nlohmann::json LastValues() const {
    nlohmann::json j;
    j["instruments"] = nlohmann::json::array();
    for (size_t k = 0; k < contracts.size(); ++k) {
      // Quotes whose traded flag is unset are left out of the summary.
      if (!quotes[k].traded) continue;
      j["instruments"].push_back(QuoteJson(contracts[k], quotes[k]));
      j["instruments"].back()["oi"] = open_interest[k];
    }
    return j;
  }
};

}  // namespace

void AddMcxCommand(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<TSimOptions>();
  // This value is set before the options are added, so it is the default that a given rate
  // replaces.
  options->rate = 20;
  CLI::App* command = app.add_subcommand("mcx", "the MCX exchange feed for the demo MCX contracts");
  AddSimOptions(command, *options);
  // The options live in a shared_ptr so the callback, which runs after parsing, still owns them.
  // exit_code is captured by reference.
  command->callback([options, &exit_code] {
    McxFeed feed(options->seed);
    // The block number is ignored, because each call advances the feed's own state.
    exit_code = RunBlocks("mcx", *options, [&feed](uint64_t) { return feed.Block(); },
                          [&feed] { return feed.LastValues(); });
  });
}
