// A writer killed with SIGKILL at random points loses nothing it stored.
// A child process appends and updates records of a day-log-like table and
// reports each record through a pipe once the engine has stored it; the
// parent kills it, reopens the table and finds every reported record, both
// by reading it and through each tag.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>

#include "xbase/CBDatabase.h"
#include "testing/TempDir.h"

namespace {

const std::vector<TFieldDef> kFields = {{"Key", 'Z', 6}, {"SeqNo", 'I', 4}, {"Data", 'Z', 24}};
// Main never changes for a stored record; BySeq changes with every update,
// so kills also land inside index changes.
const std::vector<TTagDef> kTags = {{"Main", "Key"}, {"BySeq", "SeqNo"}};

#pragma pack(push, 1)
struct Report {
  char key[6];
  int32_t seq;
  char data[24];
};
#pragma pack(pop)
static_assert(sizeof(Report) == 34);

std::unique_ptr<TCbTable> OpenLog(const std::string& dbf, std::string* error) {
  if (::access(dbf.c_str(), F_OK) != 0 && !TCbTable::CreateFile(dbf, kFields, error)) return nullptr;
  auto t = TCbTable::Open(dbf, TAccessMode::Exclusive, false, error);
  const std::string cdx = WithExtension(dbf, ".cdx");
  if (!t) return nullptr;
  const bool ok = ::access(cdx.c_str(), F_OK) == 0 ? t->OpenIndex(cdx, &kTags, error) : t->CreateIndex(cdx, kTags, error);
  return ok ? std::move(t) : nullptr;
}

// The child: stores records until it is killed, reporting each one.
[[noreturn]] void Writer(const std::string& dbf, int report_fd, unsigned seed) {
  std::string error;
  auto t = OpenLog(dbf, &error);
  if (!t) _exit(3);
  std::mt19937 rng(seed);
  try {
    int32_t seq = 0;
    if (t->SelectTag("BySeq") && t->Bottom()) seq = t->Field("SeqNo")->AsInt();
    t->SelectTag("Main");
    for (;;) {
      Report r;
      const uint32_t scrip = rng() % 3000;
      for (int i = 0; i < 4; ++i) r.key[i] = static_cast<char>(scrip >> (24 - 8 * i));
      r.key[4] = "TBQ"[rng() % 3];
      r.key[5] = static_cast<char>('1' + rng() % 5);
      r.seq = ++seq;
      for (char& c : r.data) c = static_cast<char>(rng());
      const std::string key(r.key, 6);
      if (t->Seek(key) != TSeekResult::Found) {
        t->AppendBlank();
        t->Field("Key")->AssignBytes(key);
        t->Field("SeqNo")->AssignInt(r.seq);
        t->Field("Data")->AssignBytes(std::string(r.data, 24));
        t->Append();
      } else {
        t->Field("SeqNo")->AssignInt(r.seq);
        t->Field("Data")->AssignBytes(std::string(r.data, 24));
        t->Update();
      }
      if (write(report_fd, &r, sizeof r) != sizeof r) _exit(4);
    }
  } catch (...) {
    _exit(5);
  }
}

}  // namespace

TEST(KillTest, EveryReportedRecordSurvivesSigkill) {
  TempDir dir;
  const std::string dbf = dir / "W5RTDATA.dbf";
  std::map<std::string, Report> reported;  // the latest report of each key
  std::mt19937 rng(2024);
  int rebuilds = 0;

  for (int round = 0; round < 12; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_fds[0]);
      Writer(dbf, pipe_fds[1], static_cast<unsigned>(round * 7919 + 1));
    }
    close(pipe_fds[1]);
    // Let it run for a random number of reports, then kill it mid-stride.
    const size_t stop_after = 1 + rng() % 4000;
    size_t count = 0;
    Report r;
    bool killed = false;
    for (;;) {
      const ssize_t n = read(pipe_fds[0], &r, sizeof r);
      if (n == 0) break;
      ASSERT_EQ(n, static_cast<ssize_t>(sizeof r));
      reported[std::string(r.key, 6)] = r;
      if (++count == stop_after && !killed) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended by itself: " << status;

    std::string error;
    auto t = OpenLog(dbf, &error);
    ASSERT_TRUE(t) << error;
    if (!t->IndexRebuildReason().empty()) ++rebuilds;
    // At most one record beyond the reports: stored, killed before reporting.
    const uint32_t records = t->RecordCount();
    EXPECT_GE(records, reported.size());
    EXPECT_LE(records, reported.size() + 1);
    int newer = 0;
    for (const auto& [key, rep] : reported) {
      ASSERT_TRUE(t->SelectTag("Main"));
      ASSERT_EQ(t->Seek(key), TSeekResult::Found) << "round " << round;
      const int32_t seq = t->Field("SeqNo")->AsInt();
      if (seq != rep.seq) {
        ++newer;
        EXPECT_GT(seq, rep.seq);
      } else {
        EXPECT_EQ(t->Field("Data")->Bytes(), std::string(rep.data, 24));
      }
      ASSERT_TRUE(t->SelectTag("BySeq"));
      ASSERT_EQ(t->SeekNumber(seq), TSeekResult::Found);
      EXPECT_EQ(t->Field("Key")->Bytes(), key);
    }
    EXPECT_LE(newer, 1) << "round " << round;
    for (const char* tag : {"Main", "BySeq"}) {
      ASSERT_TRUE(t->SelectTag(tag));
      uint32_t walked = 0;
      for (bool ok = t->Top(); ok; ok = t->Skip(1)) ++walked;
      EXPECT_EQ(walked, records) << tag;
    }
    // Take the unreported record (if any) into the model.
    ASSERT_TRUE(t->SelectTag("Main"));
    for (bool ok = t->Top(); ok; ok = t->Skip(1)) {
      Report& rep = reported[t->Field("Key")->Bytes()];
      std::memcpy(rep.key, t->Field("Key")->Bytes().data(), 6);
      rep.seq = t->Field("SeqNo")->AsInt();
      std::memcpy(rep.data, t->Field("Data")->Bytes().data(), 24);
    }
  }
  // Kills in the middle of index changes leave it marked: found and rebuilt.
  EXPECT_GT(rebuilds, 0);
}
