// The fixed index numbers: one number per index.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ticks/ScripIdentity.h"

TEST(ScripIdentity, EachIndexNumberBelongsToOneName) {
  size_t count = 0;
  const TNSEIndexScrip* table = NSEIndexScrips(count);
  std::set<int32_t> numbers;
  for (size_t i = 0; i < count; ++i) {
    const TNSEIndexScrip* found = FindNSEIndex(table[i].name);
    if (!numbers.insert(table[i].scrip_no).second) {
      EXPECT_EQ(found, nullptr) << table[i].name << " shares an earlier name's number";
    } else {
      ASSERT_NE(found, nullptr) << table[i].name;
      EXPECT_EQ(found->scrip_no, table[i].scrip_no);
    }
  }
  EXPECT_EQ(FindNSEIndex("CNX 200")->scrip_no, 1071131);
  EXPECT_EQ(FindNSEIndex("CNX DIVIDEND OPPT"), nullptr);
}

TEST(ScripIdentity, BseIndexCodes) {
  const struct {
    int32_t code, scrip;
  } cases[] = {{1, 13456}, {10, 13467}, {11, 13466}, {22, 8500}, {23, 0}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(BseIndexScripNo(c.code), c.scrip) << c.code;
}
