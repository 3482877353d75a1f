// NSE cash decoding on one core: packets, market pictures and ticks per
// second through ProcessBlock and the cash tick builder (wired as the server
// wires them), for plain, LZO1Z-compressed and mixed sub-packets, with the
// share of the time spent in LZO1Z decompression. Prints a table.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TempDataRoot.h"
#include "../tests/parsers/NSEFixtures.h"
#include "parsers/ParserNSECM.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/NSECM2Tick2.h"
#include "ticks/NSECM2Tick6.h"

using namespace nsefix;

namespace {

using Steady = std::chrono::steady_clock;
// kRunSeconds sets the minimum length of each timed run. The decompression measurement runs for
// half this time.
constexpr double kRunSeconds = 0.5;
// 512 packets of 8 pictures each are built once per mix.
constexpr int kPackets = 512;
const TDateTime kAt10 = EncodeDateTime(2026, 12, 14, 10, 0, 0);

// Four sub-packets of a 7208 message with two records each, as the
// exchange packs them; compressed: which sub-packets go through LZO1Z.
std::vector<Bytes> Packets(const std::function<bool(int)>& compressed) {
  std::vector<Bytes> packets;
  const int32_t log_time = NseTime(2026, 12, 14, 10, 0, 0);
  for (int p = 0; p < kPackets; ++p) {
    std::vector<SubPacket> subs;
    for (int k = 0; k < 4; ++k) {
      std::vector<Mbp> records(2);
      for (int i = 0; i < 2; ++i) {
        Mbp& m = records[static_cast<size_t>(i)];
        // The index p * 8 + k * 2 + i gives each record of a packet its own consecutive token,
        // wrapping at the end of the demo cash range.
        m.token = static_cast<uint16_t>(demo::kNseCash.Token((p * 8 + k * 2 + i) % demo::kNseCash.count));
        m.volume = 1000 + static_cast<uint32_t>(p);
        // ltp cycles through 40 values 5 apart, from 100000 to 100195.
        m.ltp = 100000 + 5 * (p % 40);
        m.ltq = 10 + p % 7;
        m.ltt = log_time;
        m.avg = 100010;
        for (int n = 0; n < 5; ++n) {
          m.bid[n] = {100 + n * 10, m.ltp - 5 * (n + 1), static_cast<int16_t>(1 + n)};
          m.offer[n] = {90 + n * 10, m.ltp + 5 * (n + 1), static_cast<int16_t>(2 + n)};
        }
        m.total_buy = 50000;
        m.total_sell = 40000;
        m.close = 99500;
        m.open = 99800;
        m.high = 100500;
        m.low = 99000;
      }
      const Bytes message = Message(7208, log_time, MbpData(records));
      // The mix decides compression separately for each sub-packet index from 0 to 3.
      subs.push_back(compressed(k) ? Compressed(message) : Plain(message));
    }
    packets.push_back(Packet(subs));
  }
  return packets;
}

// Holds a parser and both builders, wired the way the server wires them. Index, signal, field
// update and market status are always connected; only market pictures depend on with_builder. The
// lambda keeps this, so a Pipeline must stay where it was built.
struct Pipeline {
  TFormParserNSECM parser;
  TFormNseCM2Tick2 builder;
  TFormNSECM2Tick6 tick6;
  uint64_t pictures = 0;
  Pipeline(bool with_builder) {
    builder.Start(true);
    parser.OnMarketPicture.Set([this, with_builder](const TNSEMarketPicture& p) {
      ++pictures;
      if (with_builder) builder.OnMarketPicture(p);
    });
    parser.OnIndex.Set(&builder, &TFormNseCM2Tick2::OnIndex);
    parser.OnSignal.Set(&builder, &TFormNseCM2Tick2::OnSignal);
    parser.OnFieldUpdate.Set(&tick6, &TFormNSECM2Tick6::FieldUpdate);
    parser.OnMarketStatus.Set(&tick6, &TFormNSECM2Tick6::MarketStatus);
    // Batches go to an empty sink, and ticks are read from TicksWritten instead.
    builder.Output().OnTickBatch.Set([](int32_t, char, const std::string&, const Bytes&, int32_t, uint8_t) {});
  }
};

struct Result {
  double packets, pictures, ticks, seconds;
};

Result Run(const std::vector<Bytes>& packets, bool with_builder) {
  Pipeline p(with_builder);
  const auto start = Steady::now();
  uint64_t n = 0;
  double elapsed = 0;
  do {
    for (const Bytes& b : packets) p.parser.ProcessBlock("UDP", 1, kAt10, b);
    // n counts packets, so the first figure returned is packets per second.
    n += packets.size();
    elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  } while (elapsed < kRunSeconds);
  // Rejected packets or missing tokens only trigger a warning. The rates are still reported.
  if (p.parser.Rejected() != 0 || p.builder.MissingTokens() != 0) std::fprintf(stderr, "bench input was not clean\n");
  return {static_cast<double>(n) / elapsed, static_cast<double>(p.pictures) / elapsed,
          static_cast<double>(p.builder.Output().TicksWritten()) / elapsed, elapsed};
}

// Seconds per packet spent in zUnCompsafe alone for the compressed sub-packets.
double DecompressSecondsPerPacket(const std::vector<Bytes>& packets) {
  // Each packet is walked as four skipped bytes, then up to four sub-packets, each led by a
  // two-byte length. A zero length marks a plain sub-packet: its message length is read from two
  // bytes inside the message, and the whole sub-packet is skipped. Nonzero lengths have their
  // compressed bodies copied out.
  std::vector<std::vector<uint8_t>> bodies;
  for (const Bytes& b : packets) {
    size_t at = 4;
    for (int k = 0; k < 4 && at + 2 <= b.size(); ++k) {
      // The length is big-endian; for example, bytes 0x01 and 0x2C give 300.
      const size_t length = static_cast<size_t>(b[at]) << 8 | b[at + 1];
      at += 2;
      if (length == 0) {
        const size_t message_length = static_cast<size_t>(b[at + 8 + 38]) << 8 | b[at + 8 + 39];
        at += 8 + message_length;
        continue;
      }
      bodies.emplace_back(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length));
      at += length;
    }
  }
  std::vector<uint8_t> out;
  const auto start = Steady::now();
  uint64_t rounds = 0;
  double elapsed = 0;
  do {
    for (const auto& body : bodies) {
      // The output buffer is sized and zeroed again for every body, and that work falls inside the
      // timed span.
      out.assign(NSEDecompressArea(body.size()), 0);
      int32_t error = 0;
      zUnCompsafe(body, out, error);
    }
    ++rounds;
    elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  } while (elapsed < kRunSeconds / 2);
  // The time is divided by rounds times all packets, including plain ones. The result is therefore
  // an average cost per packet, and it is near zero for the plain mix, which has no bodies.
  return elapsed / static_cast<double>(rounds * packets.size());
}

}  // namespace

int main() {
  const std::string dir = MakeBenchDataRoot();
  if (dir.empty()) return 1;
  // The clock is static so that the installed pointer stays valid for the whole program.
  static ShiftedClock clock;
  clock.Freeze(kAt10);
  InstallClock(&clock);
  std::string error;
  if (!demo::WriteMasterSet(demo::BuildMasterSet(kAt10), TMasterTable::kMastersDir, &error)) {
    std::fprintf(stderr, "masters: %s\n", error.c_str());
    return 1;
  }

  struct Mix {
    const char* name;
    std::function<bool(int)> compressed;
  };
  // The mixed case compresses sub-packets 1 and 3.
  const Mix mixes[] = {
      {"plain", [](int) { return false; }},
      {"compressed", [](int) { return true; }},
      {"mixed 1:1", [](int k) { return k % 2 == 1; }},
  };
  std::printf("NSE cash decoding, one core: 4 sub-packets x 2 market-by-price records per packet\n");
  std::printf("%-12s %-16s %12s %14s %14s %10s\n", "sub-packets", "path", "packets/s", "pictures/s", "ticks/s",
              "LZO1Z share");
  for (const Mix& m : mixes) {
    const std::vector<Bytes> packets = Packets(m.compressed);
    const double lzo = DecompressSecondsPerPacket(packets);
    for (bool with_builder : {false, true}) {
      // The best of three runs: the machine is shared, the code is not slower than its best.
      Result r = Run(packets, with_builder);
      for (int i = 0; i < 2; ++i) {
        const Result again = Run(packets, with_builder);
        // Runs are compared on packets per second, and the whole Result of the best run is kept.
        if (again.packets > r.packets) r = again;
      }
      std::printf("%-12s %-16s %12.0f %14.0f %14.0f %9.1f%%\n", m.name, with_builder ? "parser+builder" : "parser",
                  r.packets, r.pictures, r.ticks, 100.0 * lzo * r.packets);
    }
  }
  std::printf("goal: at least 2000000 ticks/s decoded per core\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
