// tickora-feedsim masters: the demo set written into a fresh data root opens
// in the server's own tables.
#include <gtest/gtest.h>

#include "store/DemoMasters.h"
#include "store/MasterTesting.h"
#include "support/UtilsDir.h"
#include "testing/Process.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;

TEST(FeedSimMasters, WritesASetTheServerOpens) {
  TempDir dir;
  const std::string root = dir / "var";
  // A fixed date is passed instead of today's.
  ChildProcess sim(ProgramPath("tickora-feedsim"), {"masters", "--root", root, "--date", "2024-05-17"},
                   dir / "out.log");
  ASSERT_EQ(sim.Wait(60s), 0) << sim.Output();
  // The simulator's output reports 600 cash records.
  EXPECT_NE(sim.Output().find("Cash 600"), std::string::npos) << sim.Output();

  // The tables open from the current data root, so the root is pointed at the new set here and set
  // back to ./var at the end.
  SetDataRoot(root);
  OpenedMasters m;
  ASSERT_TRUE(m.Open()) << m.log.Lines().back();
  // The binding names the opened tables in the order of OpenedMasters' members.
  auto& [log, cash, fut, opt, mcx, ncdex, ncdex_records] = m;
  TCashScrip s;
  int32_t token;
  EXPECT_TRUE(cash.FindByToken(demo::kNseCash.LastToken(), s));
  // BSE scrips are looked up by symbol under "BSE", with the token written as text as the symbol.
  EXPECT_EQ(cash.FindBySymbol("BSE", std::to_string(demo::kBseCash.first_token), token), demo::kBseCash.first_scrip);
  // The last options token must resolve, through the F&O segment, to the last demo options scrip.
  EXPECT_EQ(FOScripForToken(fut, opt, demo::kNseOptions.LastToken(), TNseSegment::kFO),
            demo::kNseOptions.Scrip(demo::kNseOptions.count - 1));
  EXPECT_EQ(FOScripForToken(fut, opt, demo::kNseCurrency.first_token, TNseSegment::kCurrency),
            demo::kNseCurrency.first_scrip);
  EXPECT_EQ(mcx.FindToken(demo::kMcx.first_token).ScripNo, demo::kMcx.first_scrip);
  EXPECT_EQ(ncdex.FindScrip(demo::kNcdex.LastToken()), demo::kNcdex.Scrip(demo::kNcdex.count - 1));
  SetDataRoot("./var");
}
