#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "support/Clock.h"
#include "support/Component.h"
#include "support/ConnectionRecord.h"
#include "support/FrameDumpFile.h"
#include "support/FrameMemo.h"
#include "support/UtilsDir.h"
#include "support/UtilsDump.h"
#include "testing/TempDir.h"

namespace fs = std::filesystem;

class FrozenClock {
 public:
  explicit FrozenClock(TDateTime t) { clock_.Freeze(t); InstallClock(&clock_); }
  ~FrozenClock() { InstallClock(nullptr); }
  ShiftedClock& operator*() { return clock_; }
 private:
  ShiftedClock clock_;
};

TEST(DumpRecordHeader, BytesOfTheLayout) {
  const TDateTime t = EncodeDateTime(2024, 3, 5, 9, 15, 0);
  const TDumpRecordHeader h = MakeDumpRecordHeader(t, 0x1234);
  uint8_t b[16];
  std::memcpy(b, &h, 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "BBSW");
  double time;
  std::memcpy(&time, b + 4, 8);
  EXPECT_DOUBLE_EQ(time, t);
  EXPECT_EQ(b[12], '(');
  EXPECT_EQ(b[13], 0x34);  // little-endian length
  EXPECT_EQ(b[14], 0x12);
  EXPECT_EQ(b[15], ')');
}

TEST(DumpFile, NamesFromDirectoryDatePatternAndName) {
  TempDataRoot root;
  FrozenClock clock(EncodeDateTime(2024, 3, 5, 9, 15, 42));
  struct Case { std::string dir, pattern, name, expected; };
  const Case cases[] = {
      {"\\pelmora\\logs\\", "yyyymmdd", "datadump.txt", "\\pelmora\\logs\\20240305datadump.txt"},
      {"\\zelvane\\rawdata\\20240305\\CM", "yyyymmdd.hhnn", ".dat", "\\zelvane\\rawdata\\20240305\\CM20240305.0915.dat"},
      {"\\zelvane\\Tickora\\Logs", "yymmdd.hhnn", ".csv", "\\zelvane\\Tickora\\Logs240305.0915.csv"},
      {"\\pelmora\\logs\\", "", "BSE.txt", "\\pelmora\\logs\\BSE.txt"},
  };
  for (const auto& c : cases) {
    TFrameDumpFile f;
    f.directory = c.dir;
    f.date_pattern = c.pattern;
    f.file_name = c.name;
    f.WriteLine("x");
    EXPECT_EQ(f.FileNameField(), c.expected);
    EXPECT_TRUE(fs::exists(MapPath(c.expected))) << c.expected;
  }
  EXPECT_FALSE(fs::exists(root / "zelvane/Tickora/Logs"));  // "Logs" begins the file name
}

TEST(DumpFile, HeadersRollOverAndSaveSwitch) {
  TempDataRoot root;
  FrozenClock clock(EncodeDateTime(2024, 3, 5, 23, 59, 59));
  TFrameDumpFile f;
  f.write_headers = true;
  f.roll_over = true;
  f.Write("abc", 3);
  f.Write("", 0);  // writes nothing, not even a header
  const std::string day1 = MapPath(f.FileNameField());
  EXPECT_EQ(fs::file_size(day1), 16u + 3u);

  (*clock).Advance(2000);  // past midnight
  f.Write("defg", 4);
  EXPECT_EQ(fs::file_size(day1), 19u);
  EXPECT_NE(f.FileNameField().find("20240306datadump.txt"), std::string::npos);
  EXPECT_EQ(f.ShownSize(), 20);

  f.save = false;
  f.Write("hidden", 6);
  EXPECT_EQ(fs::file_size(MapPath(f.FileNameField())), 20u);

  // A 70,000-byte block carries the low 16 bits of its length.
  f.save = true;
  std::string big(70000, 'q');
  f.Write(big.data(), big.size());
  const std::string bytes = ReadFileText(MapPath(f.FileNameField()));
  uint16_t len;
  std::memcpy(&len, bytes.data() + 20 + 13, 2);
  EXPECT_EQ(len, 4464);
}

TEST(DumpFile, UnwritableDirectoryShowsTheErrorAndRetries) {
  TempDataRoot root;
  WriteFileText(root / "pelmora", "a file, not a directory");
  TFrameDumpFile f;
  EXPECT_FALSE(f.Write("abc", 3));
  EXPECT_NE(f.Error().find("Cannot open file"), std::string::npos) << f.Error();
  EXPECT_EQ(f.FileNameField(), "\\pelmora\\logs\\" + f.DatePart() + "datadump.txt");
  EXPECT_FALSE(f.IsOpen());
  fs::remove(root / "pelmora");
  EXPECT_TRUE(f.Write("abc", 3));  // the next write tries again
  EXPECT_TRUE(f.IsOpen());
  EXPECT_EQ(f.Error(), "");
}

// A write that fails on an open file (a full disk) leaves the name as it
// is, however often it fails, and cutting back leaves whole units only.
TEST(DumpFile, FailedWritesKeepTheNameAndCutBackToWholeUnits) {
  TempDataRoot root;
  TFrameDumpFile f;
  ASSERT_TRUE(f.Write("0123456789", 10));
  const std::string name = f.FileNameField();
  const std::string path = MapPath(name);
  {
    FileSizeLimit limit(14);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(f.Write("abcdefgh", 8));
  }
  EXPECT_EQ(f.FileNameField(), name);
  EXPECT_NE(f.Error().find(name), std::string::npos);
  EXPECT_LT(f.Error().size(), name.size() + 100);
  EXPECT_EQ(fs::file_size(path), 14u);
  ASSERT_TRUE(f.CutToWholeUnits(5));
  EXPECT_EQ(fs::file_size(path), 10u);
  EXPECT_TRUE(f.Write("ABCDE", 5));
  EXPECT_EQ(ReadFileText(path), "0123456789ABCDE");
  EXPECT_EQ(f.Error(), "");
}

TEST(DumpDecoder, PiecesOfAFileGiveEveryBlockOnceInOrder) {
  // A file of blocks with headers, garbage in between, one block above the
  // decoder's limit (skipped as garbage) and a truncated tail.
  std::mt19937 rng(7);
  std::string file;
  std::vector<std::pair<TDateTime, std::string>> expected;
  size_t garbage = 0;
  for (int i = 0; i < 60; ++i) {
    std::string block(1 + rng() % 700, static_cast<char>('a' + i % 26));
    const TDateTime t = EncodeDateTime(2024, 3, 5, 9, 15, i % 60);
    const auto h = MakeDumpRecordHeader(t, static_cast<uint16_t>(block.size()));
    file.append(reinterpret_cast<const char*>(&h), 16);
    file += block;
    expected.emplace_back(t, block);
    if (i % 10 == 3) {
      file += "garbage!";
      garbage += 8;
    }
  }
  std::string big(20000, 'z');
  const auto hb = MakeDumpRecordHeader(1.0, 20000);
  file.append(reinterpret_cast<const char*>(&hb), 16);
  file += big;
  garbage += 16 + 20000;
  const auto ht = MakeDumpRecordHeader(1.0, 100);
  std::string tail(reinterpret_cast<const char*>(&ht), 16);
  tail += std::string(40, 't');
  file += tail;

  TDumpDecoder d(4096);
  std::vector<std::pair<TDateTime, std::string>> got;
  d.OnBlock.Set([&](const std::string&, int32_t, TDateTime t, const uint8_t* b, int32_t n) {
    got.emplace_back(t, std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n)));
  });
  size_t left = 0;
  for (size_t off = 0; off < file.size(); off += 100) left = d.Decode(file.data() + off, std::min<size_t>(100, file.size() - off));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(d.SkippedBytes(), garbage);
  EXPECT_EQ(left, tail.size());
  EXPECT_EQ(d.BytesFed(), file.size());
}

TEST(Stats, LineOfAnUnusedRecordAndOfAUsedOne) {
  TConnectionRecord r;
  InitConnectionRecord(r, 7, 'S');
  EXPECT_EQ(StatsLine(r), "0, 7, , , 0, 00:00:00, 0, 0, 0, 0, 0, 0");
  r.session = 33302417;
  r.address = "client.host";
  r.remote_ip = "10.1.2.3";
  r.connected = 1;
  r.connect_time = EncodeDateTime(2024, 3, 5, 9, 15, 2, 417);
  r.msgs_in = 3;
  r.bytes_out = 1024;
  r.block_count = 2;
  EXPECT_EQ(StatsLine(r), "33302417, 7, client.host, 10.1.2.3, 1, 09:15:02, 3, 0, 0, 1024, 0, 2");
  EXPECT_EQ(StatsHeader().substr(0, 22), "ConnectionID, Address,");
}

TEST(LogView, StampAndTheFiftyOneLineLimit) {
  FrozenClock clock(EncodeDateTime(2024, 3, 5, 9, 15, 2, 417));
  TFrameMemo memo;
  memo.AddStamped("Connected");
  EXPECT_EQ(memo.Lines().back(), "09:15:02:417 | Connected");
  for (int i = 0; i < 50; ++i) memo.Add("line");
  EXPECT_EQ(memo.Lines().size(), 51u);
  memo.Add("52nd");
  ASSERT_EQ(memo.Lines().size(), 1u);
  EXPECT_EQ(memo.Lines().front(), "52nd");

  // A scrolling view (the message flow) keeps the newest lines.
  TFrameMemo flow;
  flow.SetMaxLines(15);
  for (int i = 1; i <= 20; ++i) flow.Add(std::to_string(i));
  ASSERT_EQ(flow.Lines().size(), 15u);
  EXPECT_EQ(flow.Lines().front(), "6");
  EXPECT_EQ(flow.Lines().back(), "20");
}

TEST(DumpFile, TheFileFieldTakesOnlyNamesUnderTheDataRoot) {
  TempDataRoot root;
  Component owner("owner", "Owner");
  TFrameDumpFile dump;
  dump.directory = "\\zelvane\\tickora\\";
  dump.file_name = ".t2";
  dump.AttachTo(owner, "T2 ");
  struct Case {
    const char* name;
    const char* refusal;  // null: taken
  };
  const Case cases[] = {
      {"\\zelvane\\tickora\\20260105.t2", nullptr},
      {"\\x.t2", "must be a .t2 file in \\zelvane\\tickora\\"},
      {"/etc/passwd", "must stay under the data root"},
      {"relative\\x.t2", "must stay under the data root"},
      {"\\zelvane\\..\\..\\x.t2", "must stay under the data root"},
      {"\\zelvane/../../x.t2", "must stay under the data root"},
      {"", "must stay under the data root"},
  };
  for (const Case& c : cases) {
    std::string error;
    const std::string before = owner.Fields()[0].get();
    EXPECT_EQ(owner.SetField("T2 File", c.name, &error), c.refusal == nullptr) << c.name;
    if (!c.refusal) {
      EXPECT_EQ(owner.Fields()[0].get(), c.name);
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(owner.Fields()[0].get(), before) << c.name;
    }
  }
}

TEST(FieldNumbers, WholeTextWithinTheRange) {
  struct Case {
    const char* text;
    int value;  // -1: refused
  };
  const Case cases[] = {{"7005", 7005}, {" 0 ", 0}, {"65535", 65535}, {"65536", -1}, {"-1", -1},
                        {"70x", -1},    {"", -1},   {"1e3", -1},     {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    if (c.value >= 0) {
      EXPECT_EQ(FieldNumber(c.text, 0, 65535), c.value) << c.text;
    } else {
      try {
        FieldNumber(c.text, 0, 65535);
        ADD_FAILURE() << c.text << " taken";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is not a whole number from 0 to 65535"), std::string::npos) << e.what();
      }
    }
  }
}

// The operator may point a dump at another file of its own kind in its own
// folder only, and "Reset" never deletes a table, an index, the settings
// store or a file in use.
TEST(DumpFile, TheFileFieldAndResetStayWithTheDumpsOwnFiles) {
  TempDataRoot root;
  FrozenClock clock(EncodeDateTime(2024, 3, 5, 9, 15, 42));
  Component owner("DumpOwner", "Dump owner");
  TFrameDumpFile f;
  f.directory = "\\zelvane\\Tickora\\Logs\\Stats";
  f.file_name = ".csv";
  f.AttachTo(owner);
  struct Case {
    const char* name;
    bool accepted;
  } cases[] = {
      {"\\zelvane\\Tickora\\Logs\\Stats20240301.csv", true},
      {"\\zelvane\\tickora\\logs\\old.CSV", true},
      {"\\zelvane\\Tickora\\Logs\\W5RTData240305.dbf", false},
      {"\\zelvane\\Tickora\\Logs\\W5RTData240305.cdx", false},
      {"\\zelvane\\Tickora\\Logs\\x.seq", false},
      {"\\settings.sqlite", false},
      {"\\zelvane\\tickora\\20240305.t2", false},
      {"\\zelvane\\Tickora\\Logs\\sub\\a.csv", false},
      {"\\zelvane\\Tickora\\a.csv", false},
      {"\\zelvane\\Tickora\\Logs\\..\\a.csv", false},
      {"\\zelvane\\Tickora\\Logs\\a.txt", false},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(owner.SetField("File", c.name, &error), c.accepted) << c.name << ": " << error;
    if (!c.accepted) {
      EXPECT_NE(f.FileNameField(), c.name);
    }
  }
  // A name set by other means is still never deleted when it is not a dump's.
  for (const char* name : {"\\zelvane\\Tickora\\Logs\\W5RTData240305.dbf", "\\settings.sqlite"}) {
    CheckOrMakeFullPath("\\zelvane\\Tickora\\Logs\\");
    WriteFileText(MapPath(name), "keep me");
    ASSERT_TRUE(f.SetFileNameField(name));
    EXPECT_NE(f.ResetFile().find("not deleted"), std::string::npos) << name;
    EXPECT_EQ(ReadFileText(MapPath(name)), "keep me") << name;
  }
  // The tick file's own control keeps the day's file it writes.
  TFrameDumpFile ticks;
  ticks.directory = "\\zelvane\\tickora\\";
  ticks.file_name = ".t2";
  ticks.keep_current = true;
  ASSERT_TRUE(ticks.Write("x", 1));
  const std::string today = MapPath(ticks.FileNameField());
  EXPECT_NE(ticks.ResetFile().find("in use"), std::string::npos);
  EXPECT_TRUE(fs::exists(today));
  // The dump's own file is deleted as before.
  ASSERT_TRUE(f.SetFileNameField(""));
  ASSERT_TRUE(f.Write("a,b\r\n", 5));
  const std::string own = MapPath(f.FileNameField());
  EXPECT_NE(f.ResetFile().find("is deleted"), std::string::npos);
  EXPECT_FALSE(fs::exists(own));
}
