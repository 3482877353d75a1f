// Table engine speed on the day log's path: a 6-byte binary key tag over
// 200,000 keys, one seek and one in-place update per tick, against plain
// pwrite of the same records as the ceiling. Prints a table of rates.
// Times are the process's CPU time (user and system): the machine may be
// shared, and the kernel's part of each pwrite counts.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "xbase/CBDatabase.h"

namespace {

constexpr uint32_t kKeys = 200000;
constexpr uint32_t kUpdates = 1000000;
constexpr uint32_t kRecordLength = 1 + 6 + 4 + 24;

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Seconds(double since) { return CpuNow() - since; }

std::string Key(uint32_t scrip, char kind) {
  std::string k(6, ' ');
  for (int i = 0; i < 4; ++i) k[i] = static_cast<char>(scrip >> (24 - 8 * i));
  k[4] = kind;
  return k;
}

void Row(const char* what, uint64_t ops, double seconds, double ceiling_rate = 0) {
  const double rate = ops / seconds;
  if (ceiling_rate > 0)
    std::printf("%-34s %10.0f /s  %7.3f us/op  %5.2f of ceiling\n", what, rate, 1e6 / rate, rate / ceiling_rate);
  else
    std::printf("%-34s %10.0f /s  %7.3f us/op\n", what, rate, 1e6 / rate);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tickora-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  const std::string dbf = dir + "/W5RTDATA.dbf";
  std::string error;
  if (!TCbTable::CreateFile(dbf, {{"Key", 'Z', 6}, {"SeqNo", 'I', 4}, {"Data", 'Z', 24}}, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto table = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  if (!table || !table->CreateIndex(dir + "/W5RTDATA.cdx", {{"Main", "Key"}}, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  table->SelectTag("Main");
  TCbField* key_field = table->Field("Key");
  TCbField* seq_field = table->Field("SeqNo");
  TCbField* data_field = table->Field("Data");

  std::mt19937 rng(1);
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < kKeys; ++i) keys.push_back(Key(rng(), "TCDXP"[i % 5]));
  std::string data(24, 'x');
  int32_t seq = 0;

  std::printf("table engine, %u keys of 6 bytes, %u-byte records\n\n", kKeys, kRecordLength);

  // Appends: each a new key, stored with its index entry.
  double start = CpuNow();
  for (const std::string& k : keys) {
    table->AppendBlank();
    key_field->AssignBytes(k);
    seq_field->AssignInt(++seq);
    data_field->AssignBytes(data);
    table->Append();
  }
  const double append_s = Seconds(start);

  // Appends through plain pwrite: the record and the count, nothing else.
  const std::string raw_path = dir + "/raw.bin";
  const int raw = ::open(raw_path.c_str(), O_RDWR | O_CREAT, 0644);
  std::vector<char> rec(kRecordLength, ' ');
  start = CpuNow();
  for (uint32_t i = 0; i < kKeys; ++i) {
    if (pwrite(raw, rec.data(), rec.size(), 4096 + static_cast<off_t>(i) * kRecordLength) < 0) return 1;
    if (pwrite(raw, &i, 4, 4) < 0) return 1;
  }
  const double raw_append_s = Seconds(start);

  // The tick: seek the key, read the record, change it, store it in place.
  std::vector<uint32_t> picks(kUpdates);
  for (uint32_t& p : picks) p = rng() % kKeys;
  start = CpuNow();
  for (uint32_t p : picks) {
    if (table->Seek(keys[p]) != TSeekResult::Found) return 2;
    data[0] = static_cast<char>(seq_field->AsInt());
    seq_field->AssignInt(++seq);
    data_field->AssignBytes(data);
    table->Update();
  }
  const double update_s = Seconds(start);

  // Seeks alone (the tick when the record did not change).
  start = CpuNow();
  for (uint32_t p : picks)
    if (table->Seek(keys[p]) != TSeekResult::Found) return 2;
  const double seek_s = Seconds(start);

  // Seeks, each followed by a plain pwrite of the record found: the seek's
  // share with what the write itself costs after it.
  start = CpuNow();
  for (uint32_t p : picks) {
    if (table->Seek(keys[p]) != TSeekResult::Found) return 2;
    if (pwrite(raw, rec.data(), rec.size(), 4096 + static_cast<off_t>(table->RecNo() - 1) * kRecordLength) < 0)
      return 1;
  }
  const double seek_pwrite_s = Seconds(start);

  // The ceiling: one pwrite of a record at a known place.
  start = CpuNow();
  for (uint32_t p : picks)
    if (pwrite(raw, rec.data(), rec.size(), 4096 + static_cast<off_t>(p) * kRecordLength) < 0) return 1;
  const double pwrite_s = Seconds(start);
  ::close(raw);

  const double ceiling = kUpdates / pwrite_s;
  Row("pwrite of one record (ceiling)", kUpdates, pwrite_s);
  Row("seek + update in place", kUpdates, update_s, ceiling);
  Row("seek alone", kUpdates, seek_s);
  Row("seek + plain pwrite", kUpdates, seek_pwrite_s, ceiling);
  Row("pwrite append (record + count)", kKeys, raw_append_s);
  Row("append with index entry", kKeys, append_s, kKeys / raw_append_s);

  start = CpuNow();
  if (!table->Reindex(&error)) return 3;
  std::printf("%-34s %10.3f s\n", "reindex (bulk build)", Seconds(start));
  table.reset();
  start = CpuNow();
  table = TCbTable::Open(dbf, TAccessMode::Exclusive, false, &error);
  if (!table || !table->OpenIndex(dir + "/W5RTDATA.cdx", nullptr, &error)) return 3;
  std::printf("%-34s %10.3f s\n", "open with index check", Seconds(start));
  table.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
