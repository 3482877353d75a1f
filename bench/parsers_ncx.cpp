// NCDEX decode rate: market-by-price packets (four records of two pictures
// each, plain or LZO1Z-compressed) through the NCDEX parser alone and
// through parser and tick builder, in ticks (Tick2 records made) and
// pictures per second on one core.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDataRoot.h"
#include "../tests/parsers/NCXFixtures.h"
#include "parsers/ParserNCX.h"
#include "store/ExchTokenList.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/NCX2Tick2.h"

namespace {

using Clock_ = std::chrono::steady_clock;
using nsefix::Mbp;

// There are 200 tokens numbered from 30001. Packets makes 200 / 8 = 25 packets of four sub-packets
// with two records each, so every token appears exactly once per round. The highest token, 30200,
// still fits the uint16 field.
constexpr int kTokens = 200;
constexpr int kFirstToken = 30001;

std::vector<nsefix::Bytes> Packets(bool compressed) {
  std::vector<nsefix::Bytes> packets;
  const int32_t log_time = nsefix::NseTime(2026, 12, 14, 10, 0, 0);
  int token = 0;
  for (int p = 0; p < kTokens / 8; ++p) {
    std::vector<nsefix::SubPacket> subs;
    for (int k = 0; k < 4; ++k) {
      std::vector<Mbp> records;
      for (int r = 0; r < 2; ++r, ++token) {
        Mbp m;
        m.token = static_cast<uint16_t>(kFirstToken + token);
        m.volume = 1000u + static_cast<uint32_t>(token);
        // The prices step by 25 per token. Level i bids ltp − 25(i+1) and offers ltp + 25(i+1);
        // for token 0 that gives 449975 against 450025 at the first level.
        m.ltp = 450000 + 25 * token;
        m.ltq = 10;
        m.avg = 449000;
        for (int i = 0; i < 5; ++i) {
          m.bid[i] = {100 + i * 7 + token, m.ltp - 25 * (i + 1), static_cast<int16_t>(i + 1)};
          m.offer[i] = {90 + i * 5 + token, m.ltp + 25 * (i + 1), static_cast<int16_t>(i + 2)};
        }
        m.total_buy = 12000;
        m.total_sell = 11000;
        m.close = 448000;
        m.open = 449500;
        m.high = 452000;
        m.low = 447000;
        records.push_back(m);
      }
      const nsefix::Bytes message = ncxfix::Message(7208, log_time, nsefix::MbpData(records));
      // A packet's sub-packets are either all compressed or all plain; the two forms are never
      // mixed.
      subs.push_back(compressed ? ncxfix::Compressed(message) : ncxfix::Plain(message));
    }
    packets.push_back(ncxfix::Packet(subs));
  }
  return packets;
}

struct Result {
  double ticks_per_s, pictures_per_s, mb_per_s;
};

Result Run(bool compressed, bool with_builder, bool five_levels) {
  // The builder is built and started in every case, but it is wired to the parser only when
  // with_builder is set.
  TFormParserNCX parser;
  TFormNCX2Tick2 builder;
  builder.Start();
  builder.five_levels = five_levels;
  uint64_t pictures = 0;
  uint64_t ticks = 0;
  if (with_builder) {
    parser.OnMarketPicture.Set([&](const TIMLUsableMarketPicture& p, const TNCXOrderCounts& o) {
      ++pictures;
      builder.OnMarketPictureTick(p, o);
    });
    // Casting to the base type selects the base class's OnSignal as the member to call.
    parser.OnSignal.Set(static_cast<TDerivativesTickBuilder*>(&builder), &TDerivativesTickBuilder::OnSignal);
    builder.Output().OnTickBatch.Set(
        [&](int32_t, char, const std::string&, const Bytes& s, int32_t, uint8_t) { ticks += TickCount(s.size()); });
  } else {
    parser.OnMarketPicture.Set([&](const TIMLUsableMarketPicture&, const TNCXOrderCounts&) { ++pictures; });
  }
  const std::vector<nsefix::Bytes> packets = Packets(compressed);
  uint64_t bytes = 0;
  const auto start = Clock_::now();
  double elapsed = 0;
  int rounds = 0;
  // The clock is read only after 50 rounds of 25 packets, which is 1250 blocks. Each round
  // therefore runs to the end before the 1.5-second check.
  while (elapsed < 1.5) {
    for (int r = 0; r < 50; ++r, ++rounds)
      for (const nsefix::Bytes& p : packets) {
        // The arrival time passed here is 0.
        parser.ProcessBlock("UDP", 1, 0, p);
        bytes += p.size();
      }
    elapsed = std::chrono::duration<double>(Clock_::now() - start).count();
  }
  // The flush counts ticks still held by the output. The flush itself falls after elapsed was
  // taken, so it is not timed.
  builder.Output().FlushTicks();
  // The throughput is in decimal megabytes of packet bytes per second.
  return {static_cast<double>(ticks) / elapsed, static_cast<double>(pictures) / elapsed,
          static_cast<double>(bytes) / elapsed / 1e6};
}

}  // namespace

int main() {
  const std::string dir = MakeBenchDataRoot();
  if (dir.empty()) return 1;
  // The masters directory must exist before the token file is opened in it.
  CheckOrMakeFullPath("\\zelvane\\masters\\");
  {
    std::ofstream out(MapPath(kNcdexTokenFile), std::ios::binary);
    // Each record maps 2600001 + i to token 30001 + i, so every token the packets carry has an
    // entry in the file.
    for (int i = 0; i < kTokens; ++i) out << EncodeTokenRecord(2600001 + i, kFirstToken + i, "BENCH");
  }
  std::printf("%-34s %14s %14s %10s\n", "NCDEX market by price", "ticks/s", "pictures/s", "MB/s");
  for (const bool compressed : {false, true})
    for (const bool builder : {false, true})
      for (const bool five : {false, true}) {
        // Five levels only matters with the builder, so each of the two inputs gives three rows,
        // five rows in all.
        if (!builder && five) continue;
        const Result r = Run(compressed, builder, five);
        std::string name = std::string(compressed ? "compressed" : "plain") +
                           (builder ? (five ? ", parser+builder, 5 levels" : ", parser+builder, 1 level")
                                    : ", parser only");
        // A parser-only run makes no ticks, so its tick column prints "-".
        const std::string ticks = builder ? std::to_string(static_cast<long long>(r.ticks_per_s)) : "-";
        std::printf("%-34s %14s %14.0f %10.1f\n", name.c_str(), ticks.c_str(), r.pictures_per_s, r.mb_per_s);
      }
  std::printf("goal: at least 2,000,000 ticks/s per core\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
