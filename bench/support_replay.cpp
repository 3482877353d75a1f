// Feed file replay as fast as possible: blocks and bytes per second from a
// raw dump through the decoder and the routing by file kind. Times are the
// process's CPU time (the machine may be shared).
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/FileReader.h"
#include "support/FrameDumpFile.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

namespace {

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  constexpr int kBlocks = 400000;
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "tickora_bench_replay";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "zelvane/rawdata");
  SetDataRoot(root.string());
  SetSettingsFile((root / "settings.sqlite").string());
  std::string bytes;
  for (int i = 0; i < kBlocks; ++i) {
    const std::string payload(200 + i % 300, static_cast<char>(i));
    const TDumpRecordHeader h = MakeDumpRecordHeader(EncodeDateTime(2024, 1, 5, 9, 15) + i / 86400000.0,
                                                     static_cast<uint16_t>(payload.size()));
    bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
    bytes += payload;
  }
  std::string error;
  if (!WriteFileWhole((root / "zelvane/rawdata/day.raw").string(), bytes.data(), bytes.size(), &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), 1;

  boost::asio::io_context io;
  TFormFileReader reader(io);
  TFileBlockRoutes routes;
  int64_t routed = 0, routed_bytes = 0;
  routes.Parser(TFileBlockRoutes::kNseCash).Set([&](const std::string&, int32_t, TDateTime, std::span<const uint8_t> d) {
    ++routed;
    routed_bytes += static_cast<int64_t>(d.size());
  });
  reader.OnBlock.Set([&](const std::string& s, int32_t n, TDateTime t, std::span<const uint8_t> d) { routes.Route(s, n, t, d); });
  reader.file_name = "\\zelvane\\rawdata\\day.raw";
  reader.SetSource("NSE");
  reader.decode_time = true;
  reader.fixed_packet = true;
  reader.packet_size = 1 << 20;
  reader.pause_after = INT64_MAX;
  const double t0 = CpuNow();
  reader.Start();
  while (reader.Running()) reader.TimerTick();
  const double s = CpuNow() - t0;
  std::printf("%-44s %10s %14s %10s\n", "operation", "blocks", "blocks/s", "MB/s");
  std::printf("%-44s %10lld %14.0f %10.1f\n", "replay: read, decode, route (no parser)", static_cast<long long>(routed),
              static_cast<double>(routed) / s, static_cast<double>(bytes.size()) / 1e6 / s);
  std::filesystem::remove_all(root);
  return routed == kBlocks ? 0 : 1;
}
