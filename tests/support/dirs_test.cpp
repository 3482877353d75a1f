#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/IniFile.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;

TEST(Dirs, OnlyLevelsFollowedByABackslashAreMade) {
  TempDataRoot root;
  CheckOrMakeFullPath("\\zelvane\\Tickora\\Logs");
  EXPECT_TRUE(fs::is_directory(root / "zelvane/Tickora"));
  EXPECT_FALSE(fs::exists(root / "zelvane/Tickora/Logs"));

  // Existing levels are found without case; nothing new is made beside them.
  CheckOrMakeFullPath("\\ZELVANE\\tickora\\\\masters\\");
  EXPECT_TRUE(fs::is_directory(root / "zelvane/Tickora/masters"));
  EXPECT_FALSE(fs::exists(root / "ZELVANE"));
  EXPECT_EQ(MapPath("\\Zelvane\\TICKORA\\masters\\x.dbf"), root.Path() + "/zelvane/Tickora/masters/x.dbf");
  EXPECT_EQ(MapPath("\\zelvane\\tickora\\"), root.Path() + "/zelvane/Tickora/");
}

TEST(Dirs, ALevelThatCannotBeMadeStopsSilently) {
  TempDataRoot root;
  WriteFileText(root / "blocker", "a file where a directory should be");
  CheckOrMakeFullPath("\\ok\\");
  CheckOrMakeFullPath("\\blocker\\below\\");
  EXPECT_TRUE(fs::is_directory(root / "ok"));
  EXPECT_FALSE(fs::exists(root / "blocker/below"));
}

TEST(Dirs, RootIsMadeWhenMissing) {
  TempDir tmp;
  SetDataRoot(tmp / "new/root");
  CheckOrMakeFullPath("\\zelvane\\masters\\");
  EXPECT_TRUE(fs::is_directory(tmp / "new/root/zelvane/masters"));
  SetDataRoot("./var");
}

TEST(IniFiles, TrimmedWriteBackAndOverrideFile) {
  TempDataRoot root;
  WriteFileText(IniFilePath(), "[NSE Cash]\nTcpServer=  10.0.0.5  \n");
  auto v = ReadIniSection("NSE Cash", {{"TcpServer", "127.0.0.1"}, {"UdpLANIP", " 0.0.0.0 "}});
  EXPECT_EQ(v["TcpServer"], "10.0.0.5");
  EXPECT_EQ(v["UdpLANIP"], "0.0.0.0");
  // Every key is in the file after the first read, trimmed.
  TIniFile back(IniFilePath());
  EXPECT_TRUE(back.HasKey("nse cash", "udplanip"));
  EXPECT_NE(ReadFileText(IniFilePath()).find("TcpServer=10.0.0.5\n"), std::string::npos);

  WriteFileText(OverrideIniFilePath(), "[NSE Cash]\nUdpLANIP = 192.168.1.9\n");
  v = ReadIniSection("NSE Cash", {{"TcpServer", "127.0.0.1"}, {"UdpLANIP", "0.0.0.0"}});
  EXPECT_EQ(v["TcpServer"], "10.0.0.5");
  EXPECT_EQ(v["UdpLANIP"], "192.168.1.9");
  EXPECT_EQ(ReadFileText(OverrideIniFilePath()), "[NSE Cash]\nUdpLANIP = 192.168.1.9\n");  // never written
}
