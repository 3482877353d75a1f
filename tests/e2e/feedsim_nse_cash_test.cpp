// tickora-feedsim nse-cash: what the simulator writes, the cash parser reads
// back cleanly, and its last trade per instrument is what the simulator says
// it sent.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "RawDump.h"
#include "parsers/ParserNSECM.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"
#include "testing/Process.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;

TEST(FeedSimNseCash, RawDumpDecodesToWhatWasSent) {
  TempDataRoot root;
  const std::string dump = root / "cm.dat";
  const std::string json = root / "sent.json";
  ChildProcess sim(ProgramPath("tickora-feedsim"),
                   {"nse-cash", "--out", dump, "--count", "400", "--fast", "--json", json}, root / "sim.log");
  ASSERT_EQ(sim.Wait(120s), 0) << sim.Output();

  TFormParserNSECM parser;
  std::map<int32_t, TNSEMarketPicture> last;
  std::map<int32_t, float> index_values;
  // Each picture for a token overwrites the one before, so after the replay the map holds only the
  // last picture per token, which is what gets compared with what the simulator reports it sent.
  parser.OnMarketPicture.Set([&](const TNSEMarketPicture& p) { last[p.Token] = p; });
  parser.OnIndex.Set([&](const TNSEIndexRecord& r) { index_values[r.ScripNo] = r.Value; });

  size_t blocks = 0;
  ASSERT_NO_FATAL_FAILURE(ReplayDump(dump, "file.nse", parser, blocks));
  EXPECT_EQ(blocks, 400u);
  EXPECT_EQ(parser.Rejected(), 0u);
  EXPECT_EQ(parser.DecompressFailures(), 0u);
  EXPECT_EQ(parser.UnknownCodes(), 0u);
  EXPECT_EQ(parser.ShortMessages(), 0u);
  // The dump must hold at least one message of each of these two codes, so the test fails if
  // either kind disappears from the simulator's output.
  EXPECT_GT(parser.MessagesWithCode(7202), 0u);
  EXPECT_GT(parser.MessagesWithCode(6501), 0u);

  const nlohmann::json sent = nlohmann::json::parse(ReadFileText(json));
  // The simulator must report exactly as many instruments as the demo cash masters define.
  ASSERT_EQ(sent["instruments"].size(), static_cast<size_t>(demo::kNseCash.count));
  for (const auto& in : sent["instruments"]) {
    const int32_t token = in["token"];
    SCOPED_TRACE(token);
    ASSERT_TRUE(last.count(token));
    // Prices in the JSON are integers in hundredths: 123456 becomes 1234.56 as a double, then a
    // float, matching the parser's float field exactly.
    EXPECT_EQ(last[token].LastTradedPrice, static_cast<float>(in["ltp"].get<int32_t>() / 100.0));
    EXPECT_EQ(last[token].LastTradeQty, in["ltq"].get<int32_t>());
    EXPECT_EQ(last[token].Volume, in["volume"].get<int32_t>());
  }
  for (const auto& x : sent["indices"])
    EXPECT_EQ(index_values[x["scrip"].get<int32_t>()], static_cast<float>(x["value"].get<int32_t>() / 100.0));
}
