// Replay of recorded feed files: pacing, offsets, pausing, decoding, routing
// by file kind, and what bad files do. The parsers are stood in for by a
// component that keeps every block its slot receives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "support/FileReader.h"
#include "support/FrameDumpFile.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

namespace {

struct Received {
  std::string source;
  int32_t number;
  TDateTime time;
  std::string bytes;
};

// Stands where a parser would: one slot, every block kept.
class TBlockSink : public Component {
 public:
  explicit TBlockSink(const std::string& name) : Component(name, name) { AddCounter("Blocks", count); }
  void ProcessBlock(const std::string& source, int32_t number, TDateTime time, std::span<const uint8_t> data) {
    blocks.push_back({source, number, time, std::string(data.begin(), data.end())});
    count = static_cast<double>(blocks.size());
  }
  std::vector<Received> blocks;
  double count = 0;
};

std::string Block(TDateTime time, const std::string& payload) {
  const TDumpRecordHeader h = MakeDumpRecordHeader(time, static_cast<uint16_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

TDateTime BlockTime(int i) { return EncodeDateTime(2024, 1, 5, 9, 15, i); }
std::string Payload(int i) { return "block-" + std::to_string(i) + std::string(static_cast<size_t>(40 + i * 13), 'a' + i); }

class FileReaderTest : public ::testing::Test {
 protected:
  FileReaderTest() {
    CheckOrMakeFullPath("\\zelvane\\rawdata\\");
    reader_.OnBlock.Set(&sink_, &TBlockSink::ProcessBlock);
  }
  void WriteRaw(const std::string& name, const std::string& bytes) {
    WriteFileText(MapPath("\\zelvane\\rawdata\\") + name, bytes);
  }
  void AppendRaw(const std::string& name, const std::string& bytes) {
    WriteRaw(name, ReadFileText(MapPath("\\zelvane\\rawdata\\") + name) + bytes);
  }
  std::string Recording(int blocks) {
    std::string s;
    for (int i = 0; i < blocks; ++i) s += Block(BlockTime(i), Payload(i));
    return s;
  }
  void StartOn(const std::string& name) {
    reader_.file_name = "\\zelvane\\rawdata\\" + name;
    reader_.Start();
  }
  // Ticks until the replay stops or pauses; returns the ticks taken.
  int RunTicks(int limit = 10000) {
    int ticks = 0;
    while (reader_.Running() && !reader_.Paused() && ticks < limit) {
      reader_.TimerTick();
      ++ticks;
    }
    return ticks;
  }
  bool Logged(const std::string& text) {
    for (const auto& l : reader_.Log().Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  TempDataRoot root_;
  boost::asio::io_context io_;
  TFormFileReader reader_{io_};
  TBlockSink sink_{"Sink"};
};

}  // namespace

TEST_F(FileReaderTest, TenBlocksArriveInFileOrderWithTheirRecordedTimes) {
  WriteRaw("ten.raw", Recording(10));
  reader_.decode_time = true;
  reader_.SetSource("nse");
  reader_.fixed_packet = true;
  reader_.packet_size = 37;  // blocks cut across ticks
  StartOn("ten.raw");
  RunTicks();
  EXPECT_FALSE(reader_.Running());
  ASSERT_EQ(sink_.blocks.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sink_.blocks[i].source, "file.NSE");
    EXPECT_EQ(sink_.blocks[i].number, 1);
    EXPECT_NEAR(sink_.blocks[i].time, BlockTime(i), 1e-9);
    EXPECT_EQ(sink_.blocks[i].bytes, Payload(i));
  }
  EXPECT_EQ(reader_.LastBlockTime(), "09:15:09");
  EXPECT_EQ(reader_.RejectBytes(), 0u);
}

TEST_F(FileReaderTest, FixedPacketsRead512BytesAndTheShortLastOneStops) {
  WriteRaw("p.raw", std::string(1300, 'x'));
  reader_.fixed_packet = true;
  reader_.packet_size = 512;
  StartOn("p.raw");
  std::vector<int64_t> totals;
  while (reader_.Running()) {
    reader_.TimerTick();
    totals.push_back(reader_.Total());
  }
  EXPECT_EQ(totals, (std::vector<int64_t>{512, 1024, 1300}));
  EXPECT_TRUE(sink_.blocks.empty());  // not decoded: only read and counted
}

TEST_F(FileReaderTest, PacingIsTheRateTimesAThousandOverTheInterval) {
  WriteRaw("r.raw", std::string(100000, 'x'));
  struct {
    int rate, interval;
    int64_t per_tick;
  } cases[] = {{1000, 1000, 1000}, {1000, 500, 2000}, {300, 700, 429}};
  for (const auto& c : cases) {
    reader_.rate = c.rate;
    reader_.interval_ms = c.interval;
    StartOn("r.raw");
    reader_.TimerTick();
    EXPECT_EQ(reader_.Total(), c.per_tick) << c.rate << " " << c.interval;
    reader_.Stop();
  }
}

TEST_F(FileReaderTest, PausesAfterTheEleventhTickAndEachResumeReplaysOneMore) {
  WriteRaw("big.raw", std::string(30000, 'x'));
  reader_.pause_after = 10000;
  StartOn("big.raw");
  EXPECT_EQ(RunTicks(), 11);
  EXPECT_TRUE(reader_.Paused());
  EXPECT_EQ(reader_.Total(), 11000);
  reader_.Pause();  // resume
  EXPECT_EQ(RunTicks(), 1);
  EXPECT_TRUE(reader_.Paused());
  EXPECT_EQ(reader_.Total(), 12000);
}

TEST_F(FileReaderTest, AnOffsetPastTheEndStopsAtTheFirstTick) {
  WriteRaw("ten.raw", Recording(10));
  reader_.decode_time = true;
  reader_.start_offset = 1 << 20;
  StartOn("ten.raw");
  EXPECT_EQ(reader_.Position(), static_cast<int64_t>(Recording(10).size()));
  EXPECT_EQ(RunTicks(), 1);
  EXPECT_FALSE(reader_.Running());
  EXPECT_TRUE(sink_.blocks.empty());
}

TEST_F(FileReaderTest, AnOffsetStartsReadingThere) {
  const std::string first = Block(BlockTime(0), Payload(0));
  WriteRaw("two.raw", first + Block(BlockTime(1), Payload(1)));
  reader_.decode_time = true;
  reader_.start_offset = static_cast<int64_t>(first.size());
  StartOn("two.raw");
  RunTicks();
  ASSERT_EQ(sink_.blocks.size(), 1u);
  EXPECT_EQ(sink_.blocks[0].bytes, Payload(1));
}

TEST_F(FileReaderTest, IgnoreDecodesAndShowsTimesButDeliversNothing) {
  WriteRaw("ten.raw", Recording(10));
  reader_.decode_time = true;
  reader_.ignore = true;
  StartOn("ten.raw");
  RunTicks();
  EXPECT_TRUE(sink_.blocks.empty());
  EXPECT_EQ(reader_.LastBlockTime(), "09:15:09");
}

TEST_F(FileReaderTest, GarbageIsSkippedAndACutOffBlockIsNeverDelivered) {
  const std::string cut = Block(BlockTime(9), Payload(9));
  WriteRaw("bad.raw", std::string(100, '\x42') + Recording(3) + "noise" + Block(BlockTime(5), Payload(5)) +
                          cut.substr(0, cut.size() - 4));
  reader_.decode_time = true;
  StartOn("bad.raw");
  RunTicks();
  ASSERT_EQ(sink_.blocks.size(), 4u);
  EXPECT_EQ(sink_.blocks[3].bytes, Payload(5));
  EXPECT_EQ(reader_.RejectBytes(), 105u);
  EXPECT_TRUE(Logged("cut-off block not delivered"));
  EXPECT_TRUE(Logged("Finished: "));
  EXPECT_TRUE(Logged("4 blocks delivered"));
  EXPECT_TRUE(Logged("105 bytes skipped as not a dump record"));
}

// The Status field says in words what the reader is doing, step by step
// through a replay's life, and why blocks read are not handed on.
TEST_F(FileReaderTest, StatusSaysWhatTheReaderIsDoing) {
  WriteRaw("big.raw", std::string(30000, 'x'));
  WriteRaw("ten.raw", Recording(10));
  std::string ten = std::to_string(Recording(10).size());
  for (size_t at = ten.size(); at > 3; at -= 3) ten.insert(at - 3, ",");
  auto status = [this] {
    for (const auto& f : reader_.Fields())
      if (f.name == "Status") return f.get();
    return std::string("no Status field");
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> says;
  };
  const std::vector<Step> steps = {
      {"fresh", [] {}, {"Idle: not replaying"}},
      {"running with Decode Time ? off",
       [&] {
         StartOn("big.raw");
         reader_.TimerTick();
       },
       {"Running: 1,000 of 30,000 bytes (3.3%), ", "0 blocks delivered",
        "(Decode Time ? is off: blocks are read but not delivered)"}},
      {"paused", [&] { reader_.Pause(); }, {"Paused at byte 1,000 of 30,000 bytes (3.3%), 0 blocks delivered"}},
      {"stopped by the operator", [&] { reader_.Stop(); }, {"Stopped at byte 1,000 of 30,000 bytes (3.3%)"}},
      {"a file that cannot be opened", [&] { StartOn("missing.raw"); }, {"Not started: Cannot open"}},
      {"ignoring", [&] {
         reader_.decode_time = true;
         reader_.ignore = true;
         StartOn("big.raw");
       },
       {"Running: 0 of 30,000", "(Ignore ? is on: blocks are decoded but not delivered)"}},
      {"run to the end",
       [&] {
         reader_.Stop();
         reader_.ignore = false;
         StartOn("ten.raw");
         RunTicks();
       },
       {"Finished: " + ten + " bytes read, 10 blocks delivered"}},
  };
  for (const Step& s : steps) {
    s.act();
    const std::string now = status();
    for (const std::string& text : s.says) EXPECT_NE(now.find(text), std::string::npos) << s.what << ": " << now;
  }
  // Starting with the switch off is told in the log, not left to be puzzled over.
  EXPECT_TRUE(Logged("Decode Time ? is off: blocks are read but not delivered"));
}

TEST_F(FileReaderTest, AFileThatGrowsWhileReplayedIsReadOn) {
  WriteRaw("grow.raw", Recording(2));
  reader_.decode_time = true;
  reader_.fixed_packet = true;
  reader_.packet_size = 64;
  StartOn("grow.raw");
  reader_.TimerTick();
  AppendRaw("grow.raw", Block(BlockTime(7), Payload(7)));
  RunTicks();
  ASSERT_EQ(sink_.blocks.size(), 3u);
  EXPECT_EQ(sink_.blocks[2].bytes, Payload(7));
}

TEST_F(FileReaderTest, FilesThatCannotBeReplayedAreRefusedWithAReason) {
  std::filesystem::create_directories(MapPath("\\zelvane\\rawdata\\") + "adir.raw");
  ASSERT_EQ(::mkfifo((MapPath("\\zelvane\\rawdata\\") + "pipe.raw").c_str(), 0600), 0);
  WriteFileText(root_ / "../outside.raw", Recording(2));
  struct {
    std::string file;
    std::string message;
  } cases[] = {
      {"\\zelvane\\rawdata\\missing.raw", "Cannot open"},
      {"\\zelvane\\rawdata\\adir.raw", "not a regular file"},
      {"\\zelvane\\rawdata\\pipe.raw", "not a regular file"},  // and the open does not wait for a writer
      {"\\..\\outside.raw", "not below the data root"},
      {"zelvane/../../outside.raw", "not below the data root"},
  };
  for (const auto& c : cases) {
    reader_.Log().Clear();
    reader_.file_name = c.file;
    reader_.Start();
    EXPECT_FALSE(reader_.Running()) << c.file;
    EXPECT_TRUE(Logged(c.message)) << c.file;
  }
  std::filesystem::create_directory_symlink(root_.Path() + "/..", MapPath("\\zelvane\\rawdata\\") + "up");
  reader_.Log().Clear();
  reader_.file_name = "\\zelvane\\rawdata\\up\\outside.raw";
  reader_.Start();
  EXPECT_FALSE(reader_.Running());
  EXPECT_TRUE(Logged("not below the data root"));
  std::filesystem::remove(root_ / "../outside.raw");
}

TEST_F(FileReaderTest, TheSettingsAndFieldsSurviveTheReader) {
  reader_.file_name = "\\zelvane\\rawdata\\x.raw";
  reader_.SetSource("nfo");
  reader_.SetIntervalField(20);
  ASSERT_TRUE(reader_.SetField("CPS", "2500"));
  ASSERT_TRUE(reader_.SetSwitch("Decode Time ?", true));
  std::string error;
  EXPECT_FALSE(reader_.SetField("Start Offset", "12abc", &error));
  reader_.Start();  // saves the name and source even though the file is missing
  TFormFileReader again(io_);
  EXPECT_EQ(again.file_name, "\\zelvane\\rawdata\\x.raw");
  EXPECT_EQ(again.source, "NFO");
  EXPECT_EQ(again.interval_ms, 100);
  EXPECT_EQ(again.rate, 2500);
  EXPECT_TRUE(again.decode_time);
}

struct RouteCase {
  const char* source;
  int kind;  // TFileBlockRoutes::Kind, kKinds for none
};

class FileBlockRouting : public ::testing::TestWithParam<RouteCase> {};

TEST_P(FileBlockRouting, FirstMatchingPrefixWins) {
  const RouteCase& c = GetParam();
  TFileBlockRoutes routes;
  std::vector<std::unique_ptr<TBlockSink>> sinks;
  for (int k = 0; k < TFileBlockRoutes::kKinds; ++k) {
    sinks.push_back(std::make_unique<TBlockSink>("Parser" + std::to_string(k)));
    routes.Parser(static_cast<TFileBlockRoutes::Kind>(k)).Set(sinks.back().get(), &TBlockSink::ProcessBlock);
  }
  const uint8_t data[3] = {1, 2, 3};
  routes.Route(c.source, 1, 45000.5, data);
  for (int k = 0; k < TFileBlockRoutes::kKinds; ++k)
    EXPECT_EQ(sinks[k]->blocks.size(), k == c.kind ? 1u : 0u) << c.source << " parser " << k;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FileBlockRouting,
    ::testing::Values(RouteCase{"file.NSE", TFileBlockRoutes::kNseCash}, RouteCase{"file.NFO", TFileBlockRoutes::kNseFO},
                      RouteCase{"file.NSEFO", TFileBlockRoutes::kNseCash},
                      RouteCase{"FILE.NFO", TFileBlockRoutes::kNseFO}, RouteCase{"file.ncf", TFileBlockRoutes::kNseCurrency},
                      RouteCase{"file.MCX", TFileBlockRoutes::kMcx}, RouteCase{"file.BSE", TFileBlockRoutes::kBse},
                      RouteCase{"file.NCX", TFileBlockRoutes::kNcdex}, RouteCase{"file.FILE", TFileBlockRoutes::kKinds},
                      RouteCase{"file.NS", TFileBlockRoutes::kKinds}, RouteCase{"UDP", TFileBlockRoutes::kKinds}));

TEST_F(FileReaderTest, ReplayedNseFoBlocksReachTheCashParser) {
  TFileBlockRoutes routes;
  TBlockSink cash("Cash"), fo("FO");
  routes.Parser(TFileBlockRoutes::kNseCash).Set(&cash, &TBlockSink::ProcessBlock);
  routes.Parser(TFileBlockRoutes::kNseFO).Set(&fo, &TBlockSink::ProcessBlock);
  reader_.OnBlock.Set([&routes](const std::string& s, int32_t n, TDateTime t, std::span<const uint8_t> d) { routes.Route(s, n, t, d); });
  WriteRaw("ten.raw", Recording(10));
  reader_.decode_time = true;
  reader_.SetSource(" nsefo ");
  StartOn("ten.raw");
  RunTicks();
  EXPECT_EQ(cash.blocks.size(), 10u);
  EXPECT_TRUE(fo.blocks.empty());
  EXPECT_EQ(cash.blocks[0].source, "file.NSEFO");
}
