// T13 conversion against a plain read-and-write copy of the same tick file:
// records per second and the ratio. Times are the process's CPU time (the
// machine may be shared); both include reading the file and writing the
// outputs.
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "support/UtilsDir.h"
#include "ticks/ConvertT2toT13.h"
#include "ticks/TickStructureConversions.h"

namespace {

// Returns the CPU time of the whole process in seconds, summed over all its threads; only the
// difference of two readings means anything.
double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A day's mix: one trade in four, the rest depth, ranges and totals.
std::string MakeTickFile(size_t n) {
  // A fixed seed, so every run writes the same file and rounds compare like with like.
  std::mt19937 rng(7);
  const char letters[] = {'N', 'F', 'U', 'B', 'M', 'X', 'R'};
  // Each record picks one of these eight slots at random, so a trade comes one time in eight and a
  // 'Q' three times in eight.
  const char kinds[] = {'T', 'Q', 'Q', '1', 'D', 'P', 'Q', 'X'};
  std::string out;
  out.reserve(n * 24);
  for (size_t i = 0; i < n; ++i) {
    Tick2 t;
    InitTick2(t, letters[rng() % 7]);
    t.SetScripNo(static_cast<int32_t>(rng() % 20000));
    t.Kind = kinds[rng() % 8];
    // The tick time steps by one every 1000 records: records 0 to 999 share the start time, and
    // 4,000,000 records span 4000 steps.
    t.SetTickTime(DateTimeToTickTime(EncodeDateTime(2024, 1, 5, 9, 15)) + static_cast<int32_t>(i / 1000));
    t.SetF32(11, 100.0f + static_cast<float>(rng() % 1000) / 20);
    t.SetU32(19, static_cast<uint32_t>(i));
    t.SetU8(23, 'T');
    // Every record is exactly the 24 bytes of Bytes(), matching the reserve above: 4,000,000
    // records make 96 MB.
    out.append(reinterpret_cast<const char*>(t.Bytes()), 24);
  }
  return out;
}

}  // namespace

int main() {
  constexpr size_t kRecords = 4'000'000;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tickora_bench_t13";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string src = (dir / "20240105.t2").string();
  const std::string bytes = MakeTickFile(kRecords);
  std::string error;
  if (!WriteFileWhole(src, bytes.data(), bytes.size(), &error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;

  std::printf("%-40s %10s %14s %10s\n", "operation", "records", "records/s", "MB/s");
  double best_copy = 0, best_t13 = 0;
  // Three rounds, keeping the best rate of each path, so a round slowed by other load on the
  // machine does not count.
  for (int round = 0; round < 3; ++round) {
    double t0 = CpuNow();
    std::string copy;
    if (!ReadTickFile(src, copy, &error) ||
        !WriteFileWhole((dir / "copy.t2").string(), copy.data(), copy.size(), &error))
      return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    const double copy_s = CpuNow() - t0;
    t0 = CpuNow();
    if (!ConvertT2File(src, (dir / "20240105.t2").string(), &error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
    const double t13_s = CpuNow() - t0;
    // Rate is records over CPU seconds: 4,000,000 records in 2.0 s give 2,000,000 records/s.
    best_copy = std::max(best_copy, kRecords / copy_s);
    best_t13 = std::max(best_t13, kRecords / t13_s);
  }
  // Megabytes per record (24 / 1e6), so records/s times mb gives MB/s.
  const double mb = static_cast<double>(bytes.size()) / 1e6 / kRecords;
  std::printf("%-40s %10zu %14.0f %10.1f\n", "plain read and write copy", kRecords, best_copy, best_copy * mb);
  std::printf("%-40s %10zu %14.0f %10.1f\n", "T2 -> T13 conversion (7 outputs)", kRecords, best_t13, best_t13 * mb);
  // Below 1.00 means the conversion runs slower than the plain copy.
  std::printf("%-40s %10s %14.2f\n", "conversion / copy", "", best_t13 / best_copy);
  std::filesystem::remove_all(dir);
  return 0;
}
