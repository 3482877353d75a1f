#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"

TEST(Settings, IntegerAndStringScopesAreApartAndNamesIgnoreCase) {
  TempDataRoot root;
  EXPECT_EQ(ReadSettingInteger("TcpPort", 7001), 7001);
  EXPECT_EQ(ReadSettingString("ActiveSheet", ""), "");

  WriteSettingInteger("TcpPort", 5);
  WriteSettingString("TcpPort", "text beside it");
  EXPECT_EQ(ReadSettingInteger("tcpport", 7001), 5);
  EXPECT_EQ(ReadSettingString("TCPPORT", "x"), "text beside it");

  WriteSettingString("ActiveSheet", "Sheet2");
  EXPECT_EQ(ReadSettingString("activesheet", ""), "Sheet2");
  WriteSettingString("ACTIVESHEET", "Sheet3");  // same value, other case
  EXPECT_EQ(ReadSettingString("ActiveSheet", ""), "Sheet3");

  WriteSettingInteger("CSeqNo.", -42);
  EXPECT_EQ(ReadSettingInteger("cseqno.", 0), -42);
}

TEST(Settings, ValuesLiveInTheFileNotInTheProcess) {
  TempDataRoot root;
  WriteSettingInteger("q8nnfParser5BO", 1);
  // Another store instance (as a restarted process would) sees the value.
  SetSettingsFile(root / "settings.sqlite");
  EXPECT_EQ(ReadSettingInteger("Q8NNFPARSER5BO", 0), 1);
}

TEST(Settings, BadStoredIntegerAndUnusableFileAreErrors) {
  TempDataRoot root;
  WriteSettingString("x", "unused");
  CheckSettingsStore();
  // A stored integer text that is not a number reaches the caller as an error.
  std::string cmd = "sqlite3 '" + (root / "settings.sqlite") +
                    "' \"INSERT INTO integer_values(name, value) VALUES('Broken', '12a')\"";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_THROW(ReadSettingInteger("broken", 0), SettingsError);

  // A file that is not a database: the error names the path.
  WriteFileText(root / "corrupt.sqlite", std::string(4096, 'Z'));
  SetSettingsFile(root / "corrupt.sqlite");
  try {
    ReadSettingInteger("x", 0);
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("corrupt.sqlite"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFileText(root / "corrupt.sqlite"), std::string(4096, 'Z'));  // left as it was
}

TEST(Settings, TheOpenStoreSeesOtherWritersAndANewFile) {
  TempDataRoot root;
  WriteSettingInteger("CSeqNo.", 100);
  // Another process writes through its own connection: the next read here sees it.
  const std::string other = "sqlite3 '" + (root / "settings.sqlite") +
                            "' \"UPDATE integer_values SET value = '101' WHERE name = 'CSeqNo.'\"";
  ASSERT_EQ(system(other.c_str()), 0);
  EXPECT_EQ(ReadSettingInteger("CSeqNo.", 0), 101);
  // The file removed (a fresh data root at the same place): a new store, not the old one.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((root / ("settings.sqlite" + std::string(suffix))).c_str());
  EXPECT_EQ(ReadSettingInteger("CSeqNo.", 0), 0);
  WriteSettingInteger("CSeqNo.", 7);
  EXPECT_EQ(ReadSettingInteger("CSeqNo.", 0), 7);
}
