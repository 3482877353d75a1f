// The sequenced data log under a day's load: StoreTickBatch with 50,000 live
// keys and a realistic mix (mostly quotes, some trades, repeats that are no
// change), ReadFrom as the fan-out uses it, and memory per live key.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/Tick2Builder.h"

namespace {

using Clock_ = std::chrono::steady_clock;

double Seconds(Clock_::time_point since) { return std::chrono::duration<double>(Clock_::now() - since).count(); }
size_t HeapInUse() { return mallinfo2().uordblks; }

constexpr int kScrips = 5000;
const char kKinds[] = {'T', 'X', 'D', 'P', 'C', '1', 'b', 'o', 'B', 'O'};  // b/o: depth level 2, B/O: level 3
constexpr int kKindsPerScrip = sizeof kKinds;

struct Generator {
  std::mt19937 rng{42};
  int32_t now;
  std::vector<Tick2> last = std::vector<Tick2>(kScrips * kKindsPerScrip);
  uint32_t volume = 1;

  explicit Generator(int32_t start) : now(start) {}

  Tick2 Make(int scrip, int k) {
    Tick2 t;
    InitTick2(t, scrip % 2 ? 'N' : 'F');
    t.SetScripNo(scrip + 1);
    t.SetTickTime(now);
    const float price = 100.0f + static_cast<float>(rng() % 2000) / 20.0f;
    switch (kKinds[k]) {
      case 'T':
        t.Kind = 'T';
        t.SetF32(11, price);
        t.SetU32(19, volume += 1 + rng() % 50);
        t.SetU8(23, 'T');
        break;
      case 'X': t.Kind = 'X'; t.SetI64(15, static_cast<int64_t>(volume) * 1000000); break;
      case 'D': t.Kind = 'D'; t.SetF32(11, 100); t.SetF32(15, 200); t.SetF32(19, price); break;
      case 'P': t.Kind = 'P'; t.SetF32(11, price); t.SetI32(15, static_cast<int32_t>(rng() % 100000)); break;
      case 'C': t.Kind = 'C'; t.SetF32(15, 150); break;
      case '1': {
        // Half the level-1 updates change quantities only.
        const Tick2& prev = last[static_cast<size_t>(scrip * kKindsPerScrip + k)];
        t.Kind = '1';
        const bool qty_only = prev.Kind == '1' && rng() % 2;
        t.SetF32(11, qty_only ? prev.GetF32(11) : price);
        t.SetF32(15, qty_only ? prev.GetF32(15) : price + 0.05f);
        t.SetU16(19, static_cast<uint16_t>(rng() % 5000));
        t.SetU16(21, static_cast<uint16_t>(rng() % 5000));
        break;
      }
      default:
        t.Kind = 'Q';
        t.SetU8(11, static_cast<uint8_t>(kKinds[k] == 'b' || kKinds[k] == 'B' ? 'B' : 'O'));
        t.SetU8(12, kKinds[k] == 'b' || kKinds[k] == 'o' ? 2 : 3);
        t.SetF32(13, price);
        t.SetI32(17, static_cast<int32_t>(rng() % 10000));
        break;
    }
    return t;
  }

  // 80% of the ticks go to a fifth of the scrips; 70% quotes, 12% trades,
  // 15% repeats of the key's previous record.
  Tick2 Next() {
    const int scrip = rng() % 5 ? static_cast<int>(rng() % (kScrips / 5)) : static_cast<int>(rng() % kScrips);
    const unsigned r = rng() % 100;
    int k;
    if (r < 25) k = 5;                                   // level 1
    else if (r < 70) k = 6 + static_cast<int>(rng() % 4);  // depth 2, 3
    else if (r < 82) k = 0;                             // trade
    else k = 1 + static_cast<int>(rng() % 4);            // X D P C
    Tick2& prev = last[static_cast<size_t>(scrip * kKindsPerScrip + k)];
    if (rng() % 100 < 15 && prev.Kind != 0) return prev;
    prev = Make(scrip, k);
    return prev;
  }
};

// The ceiling for storing: one 24-byte pwrite per tick at a random offset
// of a file the size of the day's table.
double PlainPwriteRate(const std::string& dir, int ticks, size_t file_bytes) {
  const std::string path = dir + "/plain.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(file_bytes)) != 0) return 0;
  std::mt19937 rng(7);
  uint8_t rec[24] = {};
  const auto t0 = Clock_::now();
  for (int i = 0; i < ticks; ++i) {
    rec[0] = static_cast<uint8_t>(i);
    if (::pwrite(fd, rec, sizeof rec, static_cast<off_t>(rng() % (file_bytes - sizeof rec))) != sizeof rec) break;
  }
  const double rate = ticks / Seconds(t0);
  ::close(fd);
  ::unlink(path.c_str());
  return rate;
}

enum class Path { Ingest, Whole };

// The data log's steps with only the tick file behind them.
int32_t StoreToTickFileOnly(TFormKeyDataCBNew& cb, TFormTick2Builder& rebuild, const TickStream& batch) {
  const int32_t fresh = cb.StoreEach(batch, [&](Tick2& t) {
    if (!cb.ExchangePasses(t) || !cb.Admit(t) || !cb.Keep(t)) return false;
    rebuild.AppendToTickFile(t);
    return true;
  });
  rebuild.BatchStored();
  return fresh;
}

struct PathResult {
  double ticks_per_second = 0;
  double changes = 0;  // share of ticks stored
  size_t keys = 0;
  size_t entries = 0;
};

// One data log on its own data root: every key stored once (not timed),
// then the day's mix in builder batches of up to 100 records. Ingest is the
// table, the memory log and the tick file; the whole path adds the trade
// and OHLC tables.
PathResult RunPath(const std::string& root, Path path, int ticks) {
  SetDataRoot(root);
  boost::asio::io_context io;
  auto mem = std::make_unique<TFormKeyDataMem>();
  auto cb = std::make_unique<TFormKeyDataCBNew>(*mem);
  mem->Load();
  auto rebuild = std::make_unique<TFormTick2Builder>(io);
  rebuild->Start();
  auto store = [&](const TickStream& batch) {
    return path == Path::Whole ? rebuild->StoreBatch(*cb, batch) : StoreToTickFileOnly(*cb, *rebuild, batch);
  };

  Generator gen(DateTimeToTickTime(EncodeDateTime(2024, 5, 17, 9, 15, 0)));
  TickStream batch;
  for (int s = 0; s < kScrips; ++s)
    for (int k = 0; k < kKindsPerScrip; ++k) {
      const Tick2 t = gen.Make(s, k);
      gen.last[static_cast<size_t>(s * kKindsPerScrip + k)] = t;
      AppendTick(batch, t);
      if (batch.size() >= 2400) {
        store(batch);
        batch.clear();
      }
    }
  store(batch);

  int64_t accepted = 0;
  const auto t0 = Clock_::now();
  for (int done = 0; done < ticks;) {
    batch.clear();
    for (int i = 0; i < 100 && done < ticks; ++i, ++done) {
      AppendTick(batch, gen.Next());
      if (done % 20000 == 0) ++gen.now;  // one second per 20,000 ticks
    }
    accepted += store(batch);
  }
  PathResult r;
  r.ticks_per_second = ticks / Seconds(t0);
  r.changes = static_cast<double>(accepted) / ticks;
  r.keys = static_cast<size_t>(cb->RecordCount());
  r.entries = mem->EntryCount();
  rebuild.reset();
  cb.reset();
  mem.reset();
  return r;
}

void StorePaths(const std::string& dir) {
  constexpr int kTicks = 1'000'000;
  const size_t table_bytes = static_cast<size_t>(kScrips) * kKindsPerScrip * 35;
  // Runs alternate with the plain loop; each path is set against the mean
  // of the plain runs before and after it (the machine is shared).
  const double plain0 = PlainPwriteRate(dir, kTicks, table_bytes);
  const PathResult ingest = RunPath(dir + "/ingest", Path::Ingest, kTicks);
  const double plain1 = PlainPwriteRate(dir, kTicks, table_bytes);
  const PathResult whole = RunPath(dir + "/whole", Path::Whole, kTicks);
  const double plain2 = PlainPwriteRate(dir, kTicks, table_bytes);
  std::printf("Storing %d ticks (%zu live keys, %.1f%% of ticks are changes)\n", kTicks, ingest.keys,
              100.0 * ingest.changes);
  std::printf("%-48s %14s %8s\n", "path", "ticks/s", "ratio");
  std::printf("%-48s %14.0f %8s\n", "plain 24-byte pwrite per tick, random offsets", (plain0 + plain1 + plain2) / 3,
              "1.00");
  std::printf("%-48s %14.0f %8.2f\n", "ingest: table + memory log + tick file", ingest.ticks_per_second,
              ingest.ticks_per_second / ((plain0 + plain1) / 2));
  std::printf("%-48s %14.0f %8.2f\n", "whole path: ingest + trade and OHLC tables", whole.ticks_per_second,
              whole.ticks_per_second / ((plain1 + plain2) / 2));
  std::printf("\n");
}

}  // namespace

int main() {
  char dir[] = "/tmp/tickora-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  SetSettingsFile("");
  ShiftedClock clock;
  clock.Freeze(EncodeDateTime(2024, 5, 17, 10, 0, 0));
  InstallClock(&clock);

  StorePaths(dir);
  SetDataRoot(dir);

  const size_t heap0 = HeapInUse();
  boost::asio::io_context io;
  auto mem = std::make_unique<TFormKeyDataMem>();
  auto cb = std::make_unique<TFormKeyDataCBNew>(*mem);
  mem->Load();

  Generator gen(DateTimeToTickTime(EncodeDateTime(2024, 5, 17, 9, 15, 0)));
  std::printf("%-46s %14s\n", "measure", "value");

  // Every key once: 50,000 appends.
  auto t0 = Clock_::now();
  {
    TickStream batch;
    for (int s = 0; s < kScrips; ++s)
      for (int k = 0; k < kKindsPerScrip; ++k) {
        const Tick2 t = gen.Make(s, k);
        gen.last[static_cast<size_t>(s * kKindsPerScrip + k)] = t;
        AppendTick(batch, t);
        if (batch.size() >= 2400) {
          cb->StoreTickBatch("b", batch.data(), batch.size());
          batch.clear();
        }
      }
    cb->StoreTickBatch("b", batch.data(), batch.size());
  }
  const double fill = Seconds(t0);
  const size_t keys = static_cast<size_t>(cb->RecordCount());
  std::printf("%-46s %14zu\n", "live keys", keys);
  std::printf("%-46s %14.0f\n", "new keys stored per second (data log alone)", static_cast<double>(keys) / fill);
  const size_t heap_keys = HeapInUse();

  // From here on the whole path: tick file, trade and OHLC tables.
  auto rebuild = std::make_unique<TFormTick2Builder>(io);
  rebuild->Start();

  // The day's mix again, to fill the memory log for the readers below.
  constexpr int kTicks = 500'000;
  int64_t accepted = 0;
  t0 = Clock_::now();
  for (int done = 0; done < kTicks;) {
    TickStream batch;
    for (int i = 0; i < 100 && done < kTicks; ++i, ++done) {
      AppendTick(batch, gen.Next());
      if (done % 20000 == 0) ++gen.now;  // one second per 20,000 ticks
    }
    accepted += rebuild->StoreBatch(*cb, batch);
  }
  const double mix = Seconds(t0);
  std::printf("%-46s %14.0f\n", "StoreBatch ticks per second (whole path)", kTicks / mix);
  std::printf("%-46s %14.0f\n", "  of which changes stored per second", static_cast<double>(accepted) / mix);
  std::printf("%-46s %13.1f%%\n", "  changes among ticks", 100.0 * static_cast<double>(accepted) / kTicks);
  std::printf("%-46s %14zu\n", "memory log entries after the mix", mem->EntryCount());

  // ReadFrom as a catch-up walks the log, and as the broadcast reads the head.
  int64_t read = 0;
  t0 = Clock_::now();
  for (int pass = 0; pass < 20; ++pass) {
    int32_t p = mem->FirstSeq();
    for (;;) {
      TickStream s;
      const int32_t before = p;
      mem->ReadFrom(p, s, 2000, mem->LastSeqNo());
      read += static_cast<int64_t>(TickCount(s.size()));
      if (p == before || p >= mem->LastEntrySeq()) break;
      ++p;
    }
  }
  std::printf("%-46s %14.0f\n", "ReadFrom records per second (catch-up 2000)", static_cast<double>(read) / Seconds(t0));
  read = 0;
  t0 = Clock_::now();
  for (int i = 0; i < 20000; ++i) {
    int32_t p = mem->LastSeqNo() - 999;
    TickStream s;
    mem->ReadFrom(p, s, 1000, 0);
    read += static_cast<int64_t>(TickCount(s.size()));
  }
  std::printf("%-46s %14.0f\n", "ReadFrom records per second (head, 1000)", static_cast<double>(read) / Seconds(t0));

  // Memory: the table's key index and the memory log, per live key.
  std::printf("%-46s %14.1f\n", "heap bytes per live key (table, index, memory)",
              static_cast<double>(heap_keys - heap0) / static_cast<double>(keys));
  std::printf("%-46s %14.1f\n", "memory log bytes per live entry (capacity)",
              static_cast<double>(mem->Capacity() * sizeof(TKeyDataEntry)) / static_cast<double>(mem->EntryCount()));

  // What a plain erase per change would cost on the same list size.
  {
    std::vector<TKeyDataEntry> list(keys);
    for (size_t i = 0; i < list.size(); ++i) list[i].SeqNo = static_cast<int32_t>(i);
    std::mt19937 rng(1);
    int32_t next = static_cast<int32_t>(list.size());
    constexpr int kErases = 20000;
    t0 = Clock_::now();
    for (int i = 0; i < kErases; ++i) {
      list.erase(list.begin() + static_cast<long>(rng() % list.size()));
      TKeyDataEntry e{};
      e.SeqNo = next++;
      list.push_back(e);
    }
    std::printf("%-46s %14.0f\n", "for comparison: vector erase per change, /s", kErases / Seconds(t0));
  }

  rebuild.reset();
  cb.reset();
  mem.reset();
  InstallClock(nullptr);
  std::filesystem::remove_all(dir);
  return 0;
}
