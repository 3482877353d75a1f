// Decode rates of the NSE F&O and currency parsers: packets of four
// market-by-price messages (two records each), plain or with every second
// sub-packet compressed, parsed alone and with their tick builders on the
// demo masters. Goal: 2 million market pictures (ticks in) per second per core.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "TempDataRoot.h"
#include "parsers/NSEDerivFixtures.h"
#include "parsers/ParserNSECurFut.h"
#include "parsers/ParserNSEFOMay07.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/NSECF2Tick2.h"
#include "ticks/NSEFO2Tick2.h"

namespace {

using Clock_ = std::chrono::steady_clock;
using nsefix::Bytes;

double Seconds(Clock_::time_point since) { return std::chrono::duration<double>(Clock_::now() - since).count(); }

// Each run feeds 200000 packets of 8 pictures, which is 1.6 million pictures, cycling over the 64
// packets that MakePackets builds.
constexpr int kPackets = 200000;
constexpr int kPicturesPerPacket = 8;

// Packets over the feed's demo tokens, prices in its unit.
std::vector<Bytes> MakePackets(const demo::TRange& range, size_t header_size, uint8_t market_type, int32_t unit,
                               bool compress) {
  const int32_t log_time = nsefix::NseTime(2026, 12, 14, 10, 0, 0);
  std::vector<Bytes> packets;
  int n = 0;
  for (int p = 0; p < 64; ++p) {
    std::vector<nsefix::SubPacket> subs;
    for (int k = 0; k < 4; ++k) {
      std::vector<derivfix::Mbp> records(2);
      for (derivfix::Mbp& m : records) {
        // n rises with each record. The token wraps around the demo range, and ltp cycles through
        // 50 values.
        m.token = range.Token(n++ % range.count);
        m.volume = 1000 + static_cast<uint32_t>(n);
        // unit scales every price: 1 for F&O and 1000 for currency. For example, currency with n =
        // 3 gives ltp = 10003 × 1000.
        m.ltp = (10000 + n % 50) * unit;
        m.avg = 10000 * unit;
        m.close = m.open = m.high = m.low = 10000 * unit;
        for (int i = 0; i < 5; ++i) {
          m.bid[i] = {100 + i, (9990 - i) * unit, 3};
          m.offer[i] = {100 + i, (10010 + i) * unit, 4};
        }
      }
      // Main passes a header size of 40 for F&O and 38 for currency.
      const Bytes message = derivfix::Message(header_size, 7208, log_time, derivfix::MbpData(records));
      // Only odd sub-packets, 1 and 3, are compressed, so half of each packet goes through
      // decompression.
      subs.push_back(compress && k % 2 ? nsefix::Compressed(message, market_type) : nsefix::Plain(message, market_type));
    }
    packets.push_back(nsefix::Packet(subs));
  }
  return packets;
}

template <typename Parser>
double Run(Parser& parser, const std::vector<Bytes>& packets) {
  const TDateTime at = Now();
  const auto start = Clock_::now();
  for (int i = 0; i < kPackets; ++i) {
    const Bytes& b = packets[static_cast<size_t>(i) % packets.size()];
    parser.ProcessBlock("UDP", 1, at, std::span<const uint8_t>(b.data(), b.size()));
  }
  return Seconds(start);
}

void Row(const char* what, double seconds, uint64_t pictures, int64_t ticks) {
  // The verdict is judged on pictures per second, not ticks per second.
  std::printf("%-34s %8.0f k pictures/s %8.0f k ticks/s  %s\n", what, pictures / seconds / 1000.0,
              ticks / seconds / 1000.0, pictures / seconds >= 2e6 ? "goal met" : "below 2M/s");
}

}  // namespace

int main() {
  const std::string dir = MakeBenchDataRoot();
  if (dir.empty()) return 1;
  std::string error;
  // The masters are built for Now(), because this program installs no frozen clock.
  if (!demo::WriteMasterSet(demo::BuildMasterSet(Now()), TMasterTable::kMastersDir, &error)) {
    std::fprintf(stderr, "masters: %s\n", error.c_str());
    return 1;
  }
  std::printf("%d packets of %d market pictures each\n", kPackets, kPicturesPerPacket);
  for (const bool compress : {false, true}) {
    const char* how = compress ? "half compressed" : "plain";
    {
      TFormParserNSEFO parser;
      uint64_t pictures = 0;
      parser.OnMarketPicture.Set([&](const TNSEMarketPicture&) { ++pictures; });
      const double s = Run(parser, MakePackets(demo::kNseFutures, 40, 2, 1, compress));
      Row((std::string("F&O parser, ") + how).c_str(), s, pictures, 0);
    }
    {
      TFormParserNSEFO parser;
      TFormNseFO2Tick2 builder;
      builder.Start();
      uint64_t pictures = 0;
      parser.OnMarketPicture.Set([&](const TNSEMarketPicture& p) { ++pictures; builder.OnMarketPicture(p); });
      // The batches go to an empty sink, and the tick count is read afterwards from TicksWritten.
      builder.Output().OnTickBatch.Set([](int32_t, char, const std::string&, const Bytes&, int32_t, uint8_t) {});
      const double s = Run(parser, MakePackets(demo::kNseFutures, 40, 2, 1, compress));
      Row((std::string("F&O parser + builder, ") + how).c_str(), s, pictures, builder.Output().TicksWritten());
    }
    {
      TFormParserNSECurFut parser;
      uint64_t pictures = 0;
      parser.OnMarketPicture.Set([&](const TIMLUsableMarketPicture&, const TNSECFOrderCounts&) { ++pictures; });
      const double s = Run(parser, MakePackets(demo::kNseCurrency, 38, 6, 1000, compress));
      Row((std::string("currency parser, ") + how).c_str(), s, pictures, 0);
    }
    {
      TFormParserNSECurFut parser;
      // The F&O builder is started only to supply the futures and options tables that the currency
      // builder borrows. It is declared first, so it outlives the currency builder.
      TFormNseFO2Tick2 fo;
      fo.Start();
      TFormNseCF2Tick2 builder;
      builder.UseTables(&fo.FutTable(), &fo.OptTable());
      uint64_t pictures = 0;
      parser.OnMarketPicture.Set([&](const TIMLUsableMarketPicture& p, const TNSECFOrderCounts& c) {
        ++pictures;
        builder.OnMarketPicture(p, c);
      });
      builder.Output().OnTickBatch.Set([](int32_t, char, const std::string&, const Bytes&, int32_t, uint8_t) {});
      const double s = Run(parser, MakePackets(demo::kNseCurrency, 38, 6, 1000, compress));
      Row((std::string("currency parser + builder, ") + how).c_str(), s, pictures, builder.Output().TicksWritten());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
