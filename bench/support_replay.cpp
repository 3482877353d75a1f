// Feed file replay as fast as possible. First the reader alone: blocks and
// bytes per second from a raw dump through the decoder and the routing by
// file kind. Then the whole server: a recorded NSE cash feed replayed into
// the real main component, through the cash parser, its tick builder, the
// data log and the tick file; blocks and ticks per second. Times are the
// process's CPU time (the machine may be shared).
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "../tests/parsers/NSEFixtures.h"
#include "core/W5TickoraMain.h"
#include "parsers/ParserNSECM.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"
#include "support/FileReader.h"
#include "support/FrameDumpFile.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/NSECM2Tick2.h"

namespace {

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void AppendRecord(std::string& out, TDateTime time, const uint8_t* data, size_t size) {
  const TDumpRecordHeader h = MakeDumpRecordHeader(time, static_cast<uint16_t>(size));
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(reinterpret_cast<const char*>(data), size);
}

// The reader as fast as it goes, into the routing and no parser.
bool ReaderAlone(const std::filesystem::path& root) {
  constexpr int kBlocks = 400000;
  std::string bytes;
  for (int i = 0; i < kBlocks; ++i) {
    const std::string payload(200 + i % 300, static_cast<char>(i));
    AppendRecord(bytes, EncodeDateTime(2024, 1, 5, 9, 15) + i / 86400000.0,
                 reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }
  std::string error;
  if (!WriteFileWhole((root / "zelvane/rawdata/day.raw").string(), bytes.data(), bytes.size(), &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), false;

  boost::asio::io_context io;
  TFormFileReader reader(io);
  TFileBlockRoutes routes;
  int64_t routed = 0;
  routes.Parser(TFileBlockRoutes::kNseCash).Set([&](const std::string&, int32_t, TDateTime, std::span<const uint8_t>) {
    ++routed;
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
  std::printf("%-52s %10lld %12.0f %12s %8.1f\n", "read, decode, route (no parser)", static_cast<long long>(routed),
              static_cast<double>(routed) / s, "", static_cast<double>(bytes.size()) / 1e6 / s);
  return routed == kBlocks;
}

// A morning of the NSE cash feed: market-by-price packets of four
// sub-packets with two instruments each, prices and volumes moving so that
// the data log keeps most of what the builder makes.
std::string CashRecording(int packets, TDateTime day) {
  const DateParts d = DecodeDateTime(day);
  const int32_t log_time = nsefix::NseTime(d.year, d.month, d.day, 10, 0, 0);
  std::string out;
  for (int p = 0; p < packets; ++p) {
    std::vector<nsefix::SubPacket> subs;
    for (int k = 0; k < 4; ++k) {
      std::vector<nsefix::Mbp> records(2);
      for (int i = 0; i < 2; ++i) {
        nsefix::Mbp& m = records[static_cast<size_t>(i)];
        m.token = static_cast<uint16_t>(demo::kNseCash.Token((p * 8 + k * 2 + i) % demo::kNseCash.count));
        m.volume = 1000 + static_cast<uint32_t>(p);
        m.ltp = 100000 + 5 * (p % 40);
        m.ltq = 10 + p % 7;
        m.ltt = log_time + p / 100;
        m.avg = 100010 + p % 13;
        for (int n = 0; n < 5; ++n) {
          m.bid[n] = {100 + n * 10 + p % 9, m.ltp - 5 * (n + 1), static_cast<int16_t>(1 + n)};
          m.offer[n] = {90 + n * 10 + p % 11, m.ltp + 5 * (n + 1), static_cast<int16_t>(2 + n)};
        }
        m.total_buy = 50000 + p;
        m.total_sell = 40000 + p;
        m.close = 99500;
        m.open = 99800;
        m.high = 100500 + p % 40;
        m.low = 99000;
      }
      subs.push_back(nsefix::Plain(nsefix::Message(7208, log_time + p / 100, nsefix::MbpData(records))));
    }
    const nsefix::Bytes packet = nsefix::Packet(subs);
    AppendRecord(out, day + p / 8640000.0, packet.data(), packet.size());
  }
  return out;
}

double CounterOf(const Component& c, const std::string& name) {
  for (const auto& counter : c.Counters())
    if (counter.name == name) return counter.get();
  return -1;
}

// The real main component on its data root, the replay started as the
// command line starts it, the event loop run until the file is read.
bool WholeServer(const std::filesystem::path& root) {
  constexpr int kPackets = 40000;
  std::string error;
  if (!demo::WriteMasterSet(demo::BuildMasterSet(Now()), TMasterTable::kMastersDir, &error))
    return std::fprintf(stderr, "masters: %s\n", error.c_str()), false;
  const std::string bytes = CashRecording(kPackets, static_cast<double>(SystemClock().Today()));
  if (!WriteFileWhole((root / "zelvane/rawdata/cash.raw").string(), bytes.data(), bytes.size(), &error))
    return std::fprintf(stderr, "%s\n", error.c_str()), false;

  boost::asio::io_context io;
  ServerOptions options;
  options.client_port_given = true;
  options.client_port = 0;
  auto main = std::make_unique<TFormW5TickoraMain>(io, options);
  main->FormActivate();
  TFormFileReader& reader = main->FileReader();
  reader.file_name = "zelvane/rawdata/cash.raw";
  reader.SetSource("nse");
  reader.decode_time = true;
  reader.ignore = false;
  reader.start_offset = 0;
  reader.pause_after = INT64_MAX;
  reader.fixed_packet = true;
  reader.packet_size = 1 << 20;
  reader.interval_ms = 1;

  const TTickBatchOutput& built = main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->BuilderAs<TFormNseCM2Tick2>().Output();
  const double stored_before = CounterOf(main->TableLog(), "Stored");
  const double t0 = CpuNow();
  reader.Start();
  while (reader.Running()) io.run_one();
  const double s = CpuNow() - t0;
  const double blocks = static_cast<double>(reader.Blocks());
  const double ticks = static_cast<double>(built.TicksWritten());
  const double stored = CounterOf(main->TableLog(), "Stored") - stored_before;
  std::printf("%-52s %10.0f %12.0f %12.0f %8.1f\n", "parser, builder, data log, tick file (whole server)", blocks,
              blocks / s, ticks / s, static_cast<double>(bytes.size()) / 1e6 / s);
  std::printf("%-52s %10s %12s %12.0f   (%.0f of %.0f ticks kept as changes)\n", "  of which stored in the data log",
              "", "", stored / s, stored, ticks);
  const bool clean = main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->ParserAs<TFormParserNSECM>()->Rejected() == 0 && main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->BuilderAs<TFormNseCM2Tick2>().MissingTokens() == 0 &&
                     blocks == kPackets;
  if (!clean) std::fprintf(stderr, "bench input was not clean\n");
  main.reset();
  return clean;
}

}  // namespace

int main() {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("tickora_bench_replay_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "zelvane/rawdata");
  SetDataRoot(root.string());
  SetSettingsFile("");
  std::printf("Feed file replay as fast as possible (CPU time of one core)\n");
  std::printf("%-52s %10s %12s %12s %8s\n", "path", "blocks", "blocks/s", "ticks/s", "MB/s");
  const bool ok = ReaderAlone(root) && WholeServer(root);
  std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}
