// tickora-feedsim nse-fo and nse-cf: what the simulators write, the F&O and
// currency parsers read back cleanly; the last trade and open interest per
// contract are what the simulator says it sent, and the builders make "I"
// records for them on the demo masters.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "RawDump.h"
#include "parsers/ParserNSECurFut.h"
#include "parsers/ParserNSEFOMay07.h"
#include "store/DemoMasters.h"
#include "store/TickTesting.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/TempDir.h"
#include "ticks/NSECF2Tick2.h"
#include "ticks/NSEFO2Tick2.h"

using namespace std::chrono_literals;

namespace {

// Both derivative tests share these checks: every error counter of the parser stays at zero, and
// each of the four message codes is seen at least once.
void ExpectClean(const TNSEPacketParser& parser) {
  EXPECT_EQ(parser.Rejected(), 0u);
  EXPECT_EQ(parser.DecompressFailures(), 0u);
  EXPECT_EQ(parser.UnknownCodes(), 0u);
  EXPECT_EQ(parser.ShortMessages(), 0u);
  EXPECT_GT(parser.MessagesWithCode(7130), 0u);
  EXPECT_GT(parser.MessagesWithCode(7202), 0u);
  EXPECT_GT(parser.MessagesWithCode(7201), 0u);
  EXPECT_GT(parser.MessagesWithCode(6511), 0u);
}

// EXPECT_EQ is used because ASSERT_* macros only work in functions returning void; a failed run is
// still reported, and its JSON file is then parsed anyway.
nlohmann::json RunSim(const TempDataRoot& root, const std::string& feed, const std::string& dump, int count) {
  const std::string json = root / (feed + ".json");
  ChildProcess sim(ProgramPath("tickora-feedsim"),
                   {feed, "--out", dump, "--count", std::to_string(count), "--fast", "--json", json},
                   root / (feed + ".log"));
  EXPECT_EQ(sim.Wait(120s), 0) << sim.Output();
  return nlohmann::json::parse(ReadFileText(json));
}

// Gathers the records that the builder's output hands out in batches.
struct Collected {
  std::map<int32_t, Tick2> oi;  // last "I" record per scrip
  std::set<char> letters;
  void Take(const Bytes& s) {
    // TickCount gives the number of whole records in the batch, and TickAt decodes record i from
    // the raw bytes.
    for (size_t i = 0; i < TickCount(s.size()); ++i) {
      const Tick2 t = TickAt(s.data(), s.size(), i);
      // Every exchange letter seen is kept, so each test can require that only one letter appears.
      letters.insert(t.Exchange);
      // Only "I" records are kept, keyed by scrip; a later one overwrites an earlier one, so each
      // entry is the last.
      if (t.Kind == 'I') oi[t.ScripNo()] = t;
    }
  }
};

}  // namespace

TEST(FeedSimNseDerivatives, FuturesAndOptionsDumpDecodesToWhatWasSent) {
  TempDataRoot root;
  // The clock stays fixed at this instant until clock.Advance moves it, so the batch timing below
  // depends only on the test.
  FrozenClock clock{Now()};
  std::string error;
  // The demo masters are written to the masters folder before the builder starts, so the contracts
  // it looks up exist there.
  ASSERT_TRUE(demo::WriteMasterSet(demo::BuildMasterSet(Now()), TMasterTable::kMastersDir, &error)) << error;
  const std::string dump = root / "fo.dat";
  // One round over every contract and its open interest, and a little more.
  const nlohmann::json sent = RunSim(root, "nse-fo", dump, 80);

  TFormParserNSEFO parser;
  parser.parse_round_robin = true;
  TFormNseFO2Tick2 builder;
  builder.Start();
  Collected ticks;
  builder.Output().OnTickBatch.Set(
      [&](int32_t, char, const std::string&, const Bytes& s, int32_t, uint8_t) { ticks.Take(s); });
  std::map<int32_t, TNSEMarketPicture> last;
  std::map<int32_t, int32_t> last_oi;
  // Each picture is both recorded for the comparison and forwarded to the builder, so one replay
  // drives both checks.
  parser.OnMarketPicture.Set([&](const TNSEMarketPicture& p) {
    last[p.Token] = p;
    builder.OnMarketPicture(p);
  });
  parser.OnOpenInterest.Set([&](int32_t token, int32_t oi, TDateTime at) {
    last_oi[token] = oi;
    builder.OnOpenInterest(token, oi, at);
  });
  // Open interest ranges go straight to the builder's member function and are not recorded by the
  // test.
  parser.OnOpenInterestRange.Set(&builder, &TFormNseFO2Tick2::OnOpenInterestRange);
  size_t blocks = 0;
  ASSERT_NO_FATAL_FAILURE(ReplayDump(dump, "file", parser, blocks));
  EXPECT_EQ(blocks, 80u);
  ExpectClean(parser);
  clock.Advance(1000);  // what waits in the batch is old enough to go
  builder.Output().FlushTicks();

  ASSERT_FALSE(sent["instruments"].empty());
  for (const auto& in : sent["instruments"]) {
    const int32_t token = in["token"];
    SCOPED_TRACE(token);
    ASSERT_TRUE(last.count(token));
    EXPECT_EQ(last[token].LastTradedPrice, static_cast<float>(in["ltp"].get<int32_t>() / 100.0));
    EXPECT_EQ(last[token].Volume, in["volume"].get<int32_t>());
    ASSERT_TRUE(last_oi.count(token));
    EXPECT_EQ(last_oi[token], in["oi"].get<int32_t>());
  }
  // Zero means every token the builder was given was found in the masters.
  EXPECT_EQ(builder.MissingTokens(), 0u);
  EXPECT_EQ(ticks.letters, std::set<char>{'F'});
  // Open interest of every contract reached the ticks.
  EXPECT_EQ(ticks.oi.size(), sent["instruments"].size());
}

TEST(FeedSimNseDerivatives, CurrencyDumpDecodesToWhatWasSent) {
  TempDataRoot root;
  FrozenClock clock{Now()};
  std::string error;
  ASSERT_TRUE(demo::WriteMasterSet(demo::BuildMasterSet(Now()), TMasterTable::kMastersDir, &error)) << error;
  const std::string dump = root / "cf.dat";
  const nlohmann::json sent = RunSim(root, "nse-cf", dump, 40);

  TFormParserNSECurFut parser;
  parser.parse_round_robin = true;
  // The F&O builder is started but never fed; it is started first so its futures and options
  // tables can be handed to the currency builder before that one starts.
  TFormNseFO2Tick2 fo;
  fo.Start();
  TFormNseCF2Tick2 builder;
  builder.UseTables(&fo.FutTable(), &fo.OptTable());
  builder.Start();
  Collected ticks;
  builder.Output().OnTickBatch.Set(
      [&](int32_t, char, const std::string&, const Bytes& s, int32_t, uint8_t) { ticks.Take(s); });
  std::map<int32_t, TIMLUsableMarketPicture> last;
  parser.OnMarketPicture.Set([&](const TIMLUsableMarketPicture& p, const TNSECFOrderCounts& c) {
    last[p.ScripCode] = p;
    builder.OnMarketPicture(p, c);
  });
  parser.OnOpenInterest.Set(&builder, &TFormNseCF2Tick2::OnOpenInterest);
  size_t blocks = 0;
  ASSERT_NO_FATAL_FAILURE(ReplayDump(dump, "file", parser, blocks));
  EXPECT_EQ(blocks, 40u);
  ExpectClean(parser);
  clock.Advance(1000);  // what waits in the batch is old enough to go
  builder.Output().FlushTicks();

  ASSERT_EQ(sent["instruments"].size(), static_cast<size_t>(demo::kNseCurrency.count));
  for (const auto& in : sent["instruments"]) {
    const int32_t token = in["token"];
    SCOPED_TRACE(token);
    ASSERT_TRUE(last.count(token));
    // Currency rates are integers scaled by 1e7: 832500000 becomes 83.25.
    EXPECT_EQ(last[token].LastRate, static_cast<float>(in["ltp"].get<int32_t>() / 1e7));
    EXPECT_EQ(last[token].TotalQty, in["volume"].get<int32_t>());
    // Ticks are keyed by scrip, not by the feed token, so the JSON carries both.
    const int32_t scrip = in["scrip"];
    ASSERT_TRUE(ticks.oi.count(scrip));
    // For currency, open interest is checked in the built ticks, not in the parser's callbacks.
    EXPECT_EQ(ticks.oi[scrip].GetI32(tick2::kOpenInt), in["oi"].get<int32_t>());
  }
  EXPECT_EQ(builder.MissingTokens(), 0u);
  EXPECT_EQ(ticks.letters, std::set<char>{'U'});
}
