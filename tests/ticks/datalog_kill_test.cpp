// A process storing batches is killed at random moments; after each restart
// every numbered record must be in the table and the memory log, every
// record of a batch that was stored whole in the tick file (it is written
// once per batch), and numbering must go on above everything stored.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"
#include "ticks/Tick2Builder.h"
#include "ticks/TickStructureConversions.h"

namespace {

#pragma pack(push, 1)
struct Report {
  int32_t seq;
  Tick2 record;
};
#pragma pack(pop)
static_assert(sizeof(Report) == 28);  // below PIPE_BUF: one write is never torn

const int32_t kBase = TickAtTime(2024, 5, 17, 9, 30, 0);

// Every record carries a unique id in a 32-bit field, so each stored record
// can be found again in the tick file.
Tick2 Record(uint32_t id) {
  const int32_t scrip = static_cast<int32_t>(id * 2654435761u % 400) + 1;
  const int32_t time = kBase + static_cast<int32_t>(id % 3000);
  switch (id % 3) {
    case 0: return MakeTrade('N', scrip, time, 100.0f, id);
    case 1: return MakeDepth('F', scrip, time, 'O', 2, 50.0f, static_cast<int32_t>(id));
    default: {
      Tick2 p = MakeTick('B', scrip, 'P', time);
      p.SetI32(tick2::kTotalBuy, static_cast<int32_t>(id));
      return p;
    }
  }
}

struct DataLog {
  boost::asio::io_context io;
  TFormKeyDataMem mem;
  TFormKeyDataCBNew cb{mem};
  TFormTick2Builder rebuild{io};
  DataLog() {
    rebuild.Start();
    mem.Load();
  }
};

[[noreturn]] void RunChild(int fd, uint32_t first_id) {
  DataLog log;
  std::mt19937 rng(first_id);
  uint32_t id = first_id;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < stop) {
    TickStream batch;
    const size_t n = 1 + rng() % 100;
    for (size_t i = 0; i < n; ++i) {
      const Tick2 t = Record(id++);
      AppendTick(batch, t);
      if (rng() % 8 == 0) AppendTick(batch, t);  // a repeat is no change
    }
    // The rebuild's batch, record by record, so that each number is
    // reported as soon as its record is stored.
    log.cb.StoreEach(batch, [&](Tick2& t) {
      if (!log.rebuild.StoreRecord(log.cb, t)) return false;
      const Report r{log.mem.LastSeqNo(), t};
      if (write(fd, &r, sizeof r) != sizeof r) _exit(3);
      return true;
    });
    log.rebuild.BatchStored();
    // The batch is stored whole: a report with number 0 says so.
    const Report done{0, Tick2{}};
    if (write(fd, &done, sizeof done) != sizeof done) _exit(3);
  }
  _exit(0);
}

}  // namespace

TEST(DataLogKill, NumberedRecordsSurviveSigkill) {
  TempDataRoot root;
  FrozenClock clock(EncodeDateTime(2024, 5, 17, 10, 0, 0));
  std::mt19937 rng(2024);
  std::set<int32_t> given;                               // every number reported, over all runs
  std::map<std::pair<int32_t, char>, Report> latest;     // per key: the last reported
  std::set<std::string> reported_records;  // of batches stored whole
  uint32_t next_id = 1;

  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunChild(fds[1], next_id);
    }
    close(fds[1]);
    next_id += 10'000'000;

    std::string received;
    auto drain = [&](int timeout_ms) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) return false;
      received.append(buf, static_cast<size_t>(n));
      return true;
    };
    // The random moment counts from the child's first stored record, so a
    // slow start on a busy machine still leaves something to check.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.size() < sizeof(Report) && std::chrono::steady_clock::now() < give_up) drain(5);
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 150);
    while (std::chrono::steady_clock::now() < kill_at) drain(5);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    while (drain(0)) {
    }
    close(fds[0]);

    const size_t count = received.size() / sizeof(Report);
    ASSERT_GT(count, 0u) << "round " << round;
    std::vector<std::string> open_batch;
    for (size_t i = 0; i < count; ++i) {
      Report r;
      std::memcpy(&r, received.data() + i * sizeof r, sizeof r);
      if (r.seq == 0) {
        reported_records.insert(open_batch.begin(), open_batch.end());
        open_batch.clear();
        continue;
      }
      EXPECT_TRUE(given.insert(r.seq).second) << "number given twice: " << r.seq;
      const char label = r.record.Kind == 'Q' ? 'O' : r.record.Kind;
      latest[{r.record.ScripNo(), label}] = r;
      open_batch.push_back(RawBytes(r.record));
    }

    DataLog log;
    // Table: each key holds its last reported record, or a later one whose
    // report was cut off by the kill.
    int in_flight = 0;
    for (const auto& [key, r] : latest) {
      int32_t seq = 0;
      Tick2 data{};
      ASSERT_TRUE(log.cb.Find(r.record.ScripNo(), TickKindLabel(r.record), seq, data));
      if (seq == r.seq) {
        EXPECT_EQ(RawBytes(data), RawBytes(r.record));
      } else {
        EXPECT_GT(seq, r.seq);
        EXPECT_EQ(given.count(seq), 0u);
        ++in_flight;
      }
    }
    // One trade with the open, high and low records it made may be in flight.
    EXPECT_LE(in_flight, 4);
    // Memory log: the table's records, with the table's numbers.
    std::map<int32_t, std::string> table;
    log.cb.ForEachRecord([&](int32_t seq, const Tick2& t) { table[seq] = RawBytes(t); });
    const auto entries = log.mem.Entries();
    ASSERT_EQ(entries.size(), table.size());
    for (const auto& e : entries) EXPECT_EQ(table.at(e.SeqNo), RawBytes(e.Record));
    // The counter stands above every number stored or reported.
    EXPECT_GE(log.mem.LastSeqNo(), *given.rbegin());
    EXPECT_GE(log.mem.LastSeqNo(), table.rbegin()->first);
    // Tick file: every record of the batches stored whole, in whole records.
    std::string bytes;
    ASSERT_TRUE(ReadTickFile(MapPath(log.rebuild.TickFile().FileNameField()), bytes));
    EXPECT_EQ(bytes.size() % 24, 0u);
    std::set<std::string> in_file;
    for (const Tick2& t : TickRecords(bytes)) in_file.insert(RawBytes(t));
    for (const auto& rec : reported_records) ASSERT_TRUE(in_file.count(rec));
    // The next number follows the highest stored.
    const int32_t top = log.mem.LastSeqNo();
    ASSERT_EQ(log.rebuild.StoreBatch(log.cb, std::span<const uint8_t>(Record(next_id).Bytes(), 24)), 1);
    EXPECT_EQ(log.mem.LastSeqNo(), top + 1);
    given.insert(top + 1);
    const Tick2 extra = Record(next_id++);
    latest[{extra.ScripNo(), extra.Kind == 'Q' ? 'O' : extra.Kind}] = Report{top + 1, extra};
    reported_records.insert(RawBytes(extra));
  }
}
