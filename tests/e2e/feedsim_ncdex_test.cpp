// tickora-feedsim ncdex: what the simulator writes, the NCDEX parser reads
// back cleanly, the builder finds every token in the token file, and the
// last picture per instrument is what the simulator says it sent; over UDP
// into the real server, a subscribed client sees those last trades.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "RawDump.h"
#include "StreamTicks.h"
#include "net/ClientLink.h"
#include "parsers/NCXFixtures.h"
#include "parsers/ParserNCX.h"
#include "protocol/ClassProcessorMsg.h"
#include "store/DemoMasters.h"
#include "store/ExchTokenList.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/Udp.h"
#include "testing/TempDir.h"
#include "ticks/NCX2Tick2.h"

using namespace std::chrono_literals;

namespace {

// The demo NCDEX instruments with tokens that fit the feed's 16-bit field:
// the demo masters' own where they fit, else the same scrips renumbered.
void WriteSendableTokenFile() {
  if (demo::kNcdex.LastToken() <= 0xFFFF) return;
  std::ofstream out(MapPath(kNcdexTokenFile), std::ios::binary | std::ios::trunc);
  for (int32_t i = 0; i < demo::kNcdex.count; ++i)
    out << EncodeTokenRecord(demo::kNcdex.Scrip(i), 40001 + i, "DEMO");
}

}  // namespace

TEST(FeedSimNcdex, RawDumpDecodesToWhatWasSent) {
  TempDataRoot root;
  ChildProcess masters(ProgramPath("tickora-feedsim"), {"masters", "--root", root.Path()}, root / "masters.log");
  ASSERT_EQ(masters.Wait(120s), 0) << masters.Output();
  WriteSendableTokenFile();

  const std::string dump = root / "ncx.dat";
  const std::string json = root / "sent.json";
  ChildProcess sim(ProgramPath("tickora-feedsim"),
                   {"ncdex", "--root", root.Path(), "--out", dump, "--count", "200", "--fast", "--json", json},
                   root / "sim.log");
  ASSERT_EQ(sim.Wait(120s), 0) << sim.Output();

  TFormParserNCX parser;
  TFormNCX2Tick2 builder;
  builder.Start();
  std::map<int32_t, TIMLUsableMarketPicture> last;
  std::map<int32_t, int32_t> open_interest;
  parser.OnMarketPicture.Set([&](const TIMLUsableMarketPicture& p, const TNCXOrderCounts& o) {
    last[p.ScripCode] = p;
    builder.OnMarketPictureTick(p, o);
  });
  parser.OnOpenInterest.Set([&](int32_t token, int32_t oi, TDateTime at) {
    open_interest[token] = oi;
    builder.OnOpenInterestTick(token, oi, at);
  });
  parser.OnSignal.Set(static_cast<TDerivativesTickBuilder*>(&builder), &TDerivativesTickBuilder::OnSignal);
  size_t ticks = 0;
  builder.Output().OnTickBatch.Set([&](int32_t, char, const std::string&, const Bytes& s, int32_t, uint8_t) {
    ticks += TickCount(s.size());
  });

  size_t blocks = 0;
  ASSERT_NO_FATAL_FAILURE(ReplayDump(dump, "file.ncx", parser, blocks));
  EXPECT_EQ(blocks, 200u);
  EXPECT_EQ(parser.Rejected(), 0u);
  EXPECT_EQ(parser.DecompressFailures(), 0u);
  EXPECT_EQ(parser.UnknownCodes(), 0u);
  EXPECT_EQ(parser.ShortMessages(), 0u);
  EXPECT_GT(parser.MessagesWithCode(7130), 0u);
  EXPECT_GT(parser.MessagesWithCode(6501), 0u);
  EXPECT_EQ(parser.MessagesWithCode(6511), 1u);
  EXPECT_EQ(builder.MissingTokens(), 0u);
  EXPECT_GT(ticks, 0u);

  const nlohmann::json sent = nlohmann::json::parse(ReadFileText(json));
  ASSERT_EQ(sent["instruments"].size(), static_cast<size_t>(demo::kNcdex.count));
  for (const auto& in : sent["instruments"]) {
    const int32_t token = in["token"];
    SCOPED_TRACE(token);
    ASSERT_TRUE(last.count(token));
    const TIMLUsableMarketPicture& p = last[token];
    EXPECT_EQ(builder.Tokens().FindScrip(token), in["scrip"].get<int32_t>());
    EXPECT_EQ(p.LastRate, static_cast<float>(in["ltp"].get<int32_t>()) / 100.0f);
    EXPECT_EQ(p.CarriedQty, in["ltq"].get<int32_t>());
    EXPECT_EQ(p.TotalQty, in["volume"].get<int32_t>());
    EXPECT_EQ(p.Turnover, int64_t{in["average"].get<int32_t>()} * in["volume"].get<int32_t>() * 100);
    ASSERT_TRUE(open_interest.count(token));
  }
}

TEST(FeedSimNcdex, UdpFeedReachesASubscribedClient) {
  TempDataRoot root;
  ChildProcess masters(ProgramPath("tickora-feedsim"), {"masters", "--root", root.Path()}, root / "masters.log");
  ASSERT_EQ(masters.Wait(120s), 0) << masters.Output();
  WriteSendableTokenFile();
  const int port = FreeUdpPort();
  SetSetting(root.Path(), "NCDEXUdpRPort", std::to_string(port));
  SetSetting(root.Path(), "NCDEXUdpROpen", "1");
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("NCDEX", "ReceiveBufferGranted") > 0; }, 10s))
      << server.Process().Output();
  EXPECT_EQ(server.Counter("NCX2Tick2", "Tokens"), demo::kNcdex.count);

  TClientLink client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(client.Send("protocol.subscribe.add.", 0, "bcast.ticks."));
  const std::string json = root / "sent.json";
  ChildProcess sim(ProgramPath("tickora-feedsim"),
                   {"ncdex", "--root", root.Path(), "--port", std::to_string(port), "--count", "150", "--rate", "500",
                    "--json", json},
                   root / "sim.log");
  ASSERT_EQ(sim.Wait(120s), 0) << sim.Output();
  const nlohmann::json sent = nlohmann::json::parse(ReadFileText(json));
  ASSERT_EQ(sent["instruments"].size(), static_cast<size_t>(demo::kNcdex.count));
  std::map<int32_t, std::pair<float, uint32_t>> expected;  // scrip: last rate, volume
  for (const auto& in : sent["instruments"])
    expected[in["scrip"].get<int32_t>()] = {static_cast<float>(in["ltp"].get<int32_t>()) / 100.0f,
                                            in["volume"].get<uint32_t>()};

  // The builder hands a batch on when it is big or old enough at the end of
  // a datagram: the exchange's next status message, once the last batch is
  // old enough, sends it on.
  std::this_thread::sleep_for(500ms);
  const nsefix::Bytes status =
      ncxfix::Packet({ncxfix::Plain(ncxfix::Message(6511, 0, ncxfix::StatusData(0, "Market open")))});
  UdpSender("127.0.0.1").SendTo("127.0.0.1", port, std::string(status.begin(), status.end()));

  // Until every instrument's last trade has arrived (a lost datagram would
  // leave one short: the wait then ends on its timeout).
  std::map<int32_t, std::pair<float, uint32_t>> seen;
  size_t open_interest = 0;
  ReceiveTicks(client, 30s, [&] { return seen == expected; }, [&](const Tick2& t) {
    if (t.Exchange != 'X') return;
    if (t.Kind == 'T') seen[t.ScripNo()] = {t.GetF32(tick2::kTradePrice), t.GetU32(tick2::kTradeVolume)};
    if (t.Kind == 'I') ++open_interest;
  });
  EXPECT_EQ(seen, expected);
  EXPECT_GT(open_interest, 0u);
  EXPECT_EQ(server.Counter("NCX2Tick2", "MissingTokens"), 0);
  EXPECT_EQ(server.Counter("ParserNCX", "Rejected"), 0);
}
