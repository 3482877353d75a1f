// The BSE broadcast of the demo scrips: market pictures every block, trades
// every other block, the SENSEX and index summaries now and then, and the
// broadcast time once a minute's worth of blocks, in the standard layout or
// the NFCast one.
#include "FeedBse.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "SimMarket.h"
#include "SimOutput.h"
#include "support/ByteAppender.h"
#include "support/Clock.h"

namespace {

// Trades run every other block, so on average fewer trade entries are sent than pictures.
constexpr int kPicturesPerBlock = 3;
constexpr int kTradesPerBlock = 4;

// One generator per run. `quotes` runs parallel to `scrips`, `next` is the round-robin cursor
// through the picture blocks, and `sensex` is a random walk shared by the SENSEX and summary
// messages.
struct BseFeed {
  bool nfcast;
  TSimRandom rnd;
  std::vector<demo::TInstrument> scrips = DemoInstruments('B');
  std::vector<TSimQuote> quotes;
  int32_t sensex = 7400000;
  size_t next = 0;

  BseFeed(bool nf, uint32_t seed) : nfcast(nf), rnd(seed) {
    for (const demo::TInstrument& in : scrips) {
      quotes.emplace_back();
      quotes.back().Start(in.base_price, 5);
    }
  }

  // Reserved 0, the length after offset 8, the code, then the rest.
  static void Message(TByteAppender& out, int32_t code, const TByteAppender& rest) {
    // The length counts the code plus the rest: a 10-byte rest gives 14.
    out.I32(0).I32(static_cast<int32_t>(rest.Size()) + 4).I32(code).Raw(rest.Bytes());
  }

  void Pictures(TByteAppender& out) {
    TByteAppender rest;
    // NFCast starts with a 24-byte zero header; the standard layout has four zero bytes, the
    // picture count and two zero bytes.
    if (nfcast) rest.Zeros(24);
    else rest.Zeros(4).U16(kPicturesPerBlock).Zeros(2);
    // `next` wraps at the scrip count, so blocks cycle through the scrips three at a time: with
    // five scrips, one block covers 0, 1, 2 and the next covers 3, 4, 0.
    for (int i = 0; i < kPicturesPerBlock; ++i, next = (next + 1) % scrips.size()) {
      TSimQuote& q = quotes[next];
      q.Trade(rnd);
      NoteSimTrade(scrips[next].scrip_no, static_cast<uint32_t>(q.volume));
      const int32_t code = scrips[next].token;
      // Turnover in lakhs, as the exchange usually sends it.
      const int32_t lakhs = static_cast<int32_t>(q.value_paise / 100 / 100000);
      rest.I32(code).I32(q.open).I32(q.close).I32(q.high).I32(q.low).I32(q.trades).I32(q.volume).I32(lakhs)
          .I32(q.last_qty).I32(q.last).I32(rnd.Between(100, 5000)).I32(rnd.Between(100, 5000)).Ch('L').Ch(' ')
          .Zeros(2).I32(q.close * 8 / 10).I32(q.close * 12 / 10).I32(q.Average());
      if (nfcast) rest.Zeros(8);
      // Five depth levels, each bid and offer one tick further from the last price.
      for (int l = 0; l < 5; ++l)
        rest.I32(q.last - (l + 1) * q.tick).I32(rnd.Between(1, 900)).I32(q.last + (l + 1) * q.tick).I32(rnd.Between(1, 900));
    }
    Message(out, nfcast ? 2007 : 1906, rest);
  }

  void Trades(TByteAppender& out) {
    TByteAppender rest;
    rest.Zeros(2).U16(kTradesPerBlock);
    for (int i = 0; i < kTradesPerBlock; ++i) {
      // The scrip is chosen at random for each entry, so one block may hold the same scrip twice.
      const size_t k = static_cast<size_t>(rnd.Between(0, static_cast<int32_t>(scrips.size()) - 1));
      TSimQuote& q = quotes[k];
      q.Trade(rnd);
      rest.I32(scrips[k].token).I32(q.last - q.tick).I32(rnd.Between(1, 900)).I32(0).I32(q.last + q.tick)
          .I32(rnd.Between(1, 900)).I32(q.last).I32(q.last_qty);
    }
    Message(out, 1901, rest);
  }

  void Sensex(TByteAppender& out) {
    sensex += rnd.Between(-500, 500);
    TByteAppender rest;
    rest.Zeros(4).I32(sensex);
    Message(out, 1907, rest);
  }

  void Summaries(TByteAppender& out) {
    const int32_t code = nfcast ? 2011 : 1947;
    TByteAppender rest;
    if (nfcast) rest.Zeros(22).U16(2);
    else rest.Zeros(2).U16(2).Zeros(8);
    for (int32_t index = 1; index <= 2; ++index) {
      // The second index entry is the first's value divided by three.
      const int32_t v = index == 1 ? sensex : sensex / 3;
      rest.I32(index).I32(v + 5000).I32(v - 5000).I32(v - 1000).I32(v - 2000).I32(v).Zeros(nfcast ? 16 : 8);
    }
    Message(out, code, rest);
  }

  void Time(TByteAppender& out) {
    const DateParts t = DecodeDateTime(Now());
    TByteAppender rest;
    rest.Zeros(2).U16(static_cast<uint16_t>(t.hour)).U16(static_cast<uint16_t>(t.minute));
    Message(out, 1908, rest);
  }

  std::vector<uint8_t> Block(uint64_t n) {
    TByteAppender out;
    Pictures(out);
    // Block 60 holds pictures, SENSEX, summaries and time but no trades; block 61 holds only
    // pictures and trades.
    if (n % 2 == 1) Trades(out);
    if (n % 5 == 0) Sensex(out);
    if (n % 20 == 0) Summaries(out);
    if (n % 60 == 0) Time(out);
    return out.Bytes();
  }

  // Prices in paise, as sent.
  nlohmann::json LastValues() const {
    nlohmann::json j;
    j["instruments"] = nlohmann::json::array();
    // Scrips never traded are left out.
    for (size_t k = 0; k < scrips.size(); ++k)
      if (quotes[k].traded) j["instruments"].push_back(QuoteJson(scrips[k], quotes[k]));
    j["indices"] = {{{"name", "SENSEX"}, {"value", sensex}}};
    return j;
  }
};

void AddOne(CLI::App& app, int& exit_code, const char* name, bool nfcast, const char* about) {
  // A shared_ptr keeps the options alive after AddOne returns: parsing fills them, and the
  // callback reads them later.
  auto options = std::make_shared<TSimOptions>();
  // The BSE default rate is set before the options are registered.
  options->rate = 20;
  CLI::App* command = app.add_subcommand(name, about);
  AddSimOptions(command, *options);
  // The callback runs once parsing has chosen this subcommand; `exit_code` is captured by
  // reference, so the caller's variable must outlive parsing.
  command->callback([options, &exit_code, name, nfcast] {
    BseFeed feed(nfcast, options->seed);
    exit_code = RunBlocks(name, *options, [&feed](uint64_t n) { return feed.Block(n); },
                          [&feed] { return feed.LastValues(); });
  });
}

}  // namespace

// Two subcommands with one generator: "bse" in the standard layout and "bse-nfcast" in the NFCast
// layout.
void AddBseCommands(CLI::App& app, int& exit_code) {
  AddOne(app, exit_code, "bse", false, "the BSE broadcast (standard layout) for the demo BSE scrips");
  AddOne(app, exit_code, "bse-nfcast", true, "the BSE broadcast in the NFCast layout for the demo BSE scrips");
}
