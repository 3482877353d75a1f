// The NCDEX token list and its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "store/ExchTokenList.h"
#include "xbase/TableBytes.h"
#include "support/FrameMemo.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

namespace {

bool LogHas(const TFrameMemo& log, const std::string& text) {
  for (const auto& l : log.Lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(TokenList, SortedPairsFoundByBinarySearch) {
  TScripExchTokens empty;
  for (int32_t t : {0, 1, -1, 5}) EXPECT_EQ(empty.FindScrip(t), -1);
  empty.SortByToken();
  EXPECT_EQ(empty.FindScrip(5), -1);

  TScripExchTokens list;
  EXPECT_EQ(list.AddPair(50, 5), 0);
  EXPECT_EQ(list.AddPair(30, 3), 1);
  EXPECT_EQ(list.AddPair(90, 9), 2);
  list.SortByToken();
  const struct {
    int32_t token, scrip;
  } cases[] = {{5, 50}, {3, 30}, {9, 90}, {4, -1}, {2, -1}, {10, -1}};
  for (const auto& c : cases) EXPECT_EQ(list.FindScrip(c.token), c.scrip) << c.token;

  list.AddPair(91, 9);  // the same token twice: either scrip number
  list.SortByToken();
  EXPECT_TRUE(list.FindScrip(9) == 90 || list.FindScrip(9) == 91);
  EXPECT_EQ(list.FindScrip(5), 50);
}

TEST(TokenList, RecordLayout) {
  const std::string bytes = EncodeTokenRecord(2600001, 70001, "SOYBEAN 20JUN2024");
  ASSERT_EQ(bytes.size(), 92u);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24, 2600001);
  EXPECT_EQ(p[84] | p[85] << 8 | p[86] << 16 | p[87] << 24, 70001);
  const TNCXTokenRecord r = DecodeTokenRecord(p, bytes.size());
  EXPECT_EQ(r.ScripNo, 2600001);
  EXPECT_EQ(r.Token, 70001);
  EXPECT_EQ(std::string(r.Description, 7), "SOYBEAN");
  EXPECT_THROW(DecodeTokenRecord(p, 91), TTableFormatError);
}

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override { CheckOrMakeFullPath("\\zelvane\\masters\\"); }
  std::string Path() { return MapPath(kNcdexTokenFile); }
  TempDataRoot root;
  TFrameMemo log;
  TScripExchTokens list;
};

TEST_F(TokenFile, WholeRecordsWithPositiveTokens) {
  std::string file;
  for (int i = 0; i < 10; ++i) file += EncodeTokenRecord(100 + i, i < 8 ? 7000 - i : (i == 8 ? 0 : -5), "X");
  ASSERT_EQ(file.size(), 920u);
  WriteFileText(Path(), file);
  EXPECT_EQ(LoadTokenFile(kNcdexTokenFile, list, &log), 8);  // 10 records, tokens 0 and -5 skipped
  EXPECT_TRUE(LogHas(log, "10 records, 8 tokens"));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(list.FindScrip(7000 - i), 100 + i);
  EXPECT_EQ(list.FindScrip(0), -1);
  EXPECT_EQ(list.FindScrip(-5), -1);
}

TEST_F(TokenFile, PartialTailIsReportedAndLeftOut) {
  WriteFileText(Path(), EncodeTokenRecord(1, 11, "") + EncodeTokenRecord(2, 22, "").substr(0, 50));
  EXPECT_EQ(LoadTokenFile(Path(), list, &log), 1);
  EXPECT_TRUE(LogHas(log, "50 bytes after the last whole record ignored"));
  EXPECT_EQ(list.FindScrip(11), 1);
  EXPECT_EQ(list.FindScrip(22), -1);
}

// Nothing to read never stops the start: the list stays empty, every token
// is missing, and the log says why.
TEST_F(TokenFile, MissingOrUnreadableFilesLeaveTheListEmpty) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* logged;
  } cases[] = {
      {"missing", [](const std::string&) {}, "No such file"},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "not a file"},
      {"empty", [](const std::string& p) { WriteFileText(p, ""); }, "0 records, 0 tokens"},
      {"short", [](const std::string& p) { WriteFileText(p, std::string(91, '\x7f')); }, "91 bytes after"},
  };
  for (const auto& c : cases) {
    const std::string path = MapPath("\\zelvane\\masters\\") + c.what + ".dat";
    c.make(path);
    TScripExchTokens fresh;
    EXPECT_EQ(LoadTokenFile(path, fresh, &log), 0) << c.what;
    EXPECT_EQ(fresh.Count(), 0u);
    EXPECT_EQ(fresh.FindScrip(70001), -1);
    EXPECT_TRUE(LogHas(log, c.logged)) << c.what;
  }
}
