// Decode rates of the BSE and MCX feeds: the parser alone, and the parser
// with its tick builder against the demo masters (the path a feed takes up
// to the data log). Rates are per second on one core; "ticks" are Tick2
// records handed to the core.
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TempDataRoot.h"
#include "parsers/MCXExchFeedParserV2.h"
#include "parsers/ParserIML.h"
#include "store/DemoMasters.h"
#include "support/ByteAppender.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/IML2Tick2.h"
#include "ticks/MCXExchFeed2Tick2.h"

namespace {

using Steady = std::chrono::steady_clock;
// Elapsed time on the steady clock as a double in seconds, so the rates are not disturbed if the
// wall clock is changed.
double Seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

// One fixed moment serves three purposes: it builds the master set, it freezes the installed
// clock, and it is the arrival time passed to every ProcessBlock call. As a result the masters,
// the parsers and the builders all see the same day.
const TDateTime kAt = EncodeDateTime(2024, 5, 17, 10, 0, 0);

// Writes a zero I32, then the length of the body plus 4 for the code field, then the code, then
// the body. Example: the 1901 trade body is 2 + 2 + 40 × 32 = 1284 bytes, so the length field
// carries 1288.
void BseMessage(TByteAppender& out, int32_t code, const TByteAppender& rest) {
  out.I32(0).I32(static_cast<int32_t>(rest.Size()) + 4).I32(code).Raw(rest.Bytes());
}

// A datagram of one 1906 message with seven pictures, or one 1901 message with forty trades.
std::vector<uint8_t> BsePictures(int first, int step) {
  TByteAppender rest;
  // The body header is four zero bytes, the picture count as a U16, and two pad bytes. The count
  // must match the seven iterations of the loop below.
  rest.Zeros(4).U16(7).Zeros(2);
  for (int i = 0; i < 7; ++i) {
    // Tokens wrap around the demo BSE cash range, so every code exists in the masters written by
    // main. Because main passes first = i * 7, consecutive datagrams move on to the next seven
    // tokens.
    const int32_t code = demo::kBseCash.Token((first + i) % demo::kBseCash.count);
    // The price depends on the datagram's step and the picture's place in it. For example, step 3
    // and picture 2 give 10000 + 15 + 2 = 10017.
    const int32_t p = 10000 + step * 5 + i;
    rest.I32(code).I32(p).I32(p - 50).I32(p + 100).I32(p - 100).I32(10 + step).I32(1000 + step).I32(12).I32(1).I32(p)
        .I32(500).I32(600).Ch('L').Ch(' ').Zeros(2).I32(p - 1000).I32(p + 1000).I32(p);
    // Five depth levels: bids fall and offers rise by 5 per level from p. With p = 10017, level 1
    // is 10012 against 10022 and level 5 is 9992 against 10042.
    for (int l = 0; l < 5; ++l) rest.I32(p - 5 * (l + 1)).I32(100 + l + step % 50).I32(p + 5 * (l + 1)).I32(200 + l);
  }
  TByteAppender out;
  BseMessage(out, 1906, rest);
  return out.Bytes();
}

std::vector<uint8_t> BseTrades(int first, int step) {
  TByteAppender rest;
  // The trade body header is two zero bytes, then the count 40. Each of the forty trades that
  // follow is eight I32 fields, or 32 bytes.
  rest.Zeros(2).U16(40);
  for (int i = 0; i < 40; ++i) {
    const int32_t p = 10000 + step + i;
    rest.I32(demo::kBseCash.Token((first + i) % demo::kBseCash.count)).I32(p - 5).I32(100 + step % 90).I32(0).I32(p + 5)
        .I32(200).I32(p).I32(1 + step % 7);
  }
  TByteAppender out;
  BseMessage(out, 1901, rest);
  return out.Bytes();
}

// A block of three packets, each a zlib stream of eight market-by-price messages.
std::vector<uint8_t> McxBlock(int first, int step) {
  TByteAppender block;
  for (int k = 0; k < 3; ++k) {
    TByteAppender plain;
    for (int i = 0; i < 8; ++i) {
      // Main passes first = i * 24, and each packet adds k * 8. So a block names 24 consecutive
      // MCX demo tokens, wrapping at the end of the range.
      const int32_t token = demo::kMcx.Token((first + k * 8 + i) % demo::kMcx.count);
      const int32_t p = 7150000 + step * 100 + i;
      TByteAppender body;
      body.U8(0).I32(token).U8(0).Ch('F').I32(100 + step).I32(p).I32(1).I32(1715940000 + step).I32(p);
      for (int side = 0; side < 2; ++side)
        for (int l = 1; l <= 5; ++l) body.I32(10 + l).I32(p + (side ? l : -l) * 100).Zeros(6);
      body.F64(1000).F64(2000).Zeros(2).I32(p - 500).I32(p - 100).I32(p + 900).I32(p - 900).Zeros(2).I32(5000 + step)
          .I32(40 + step).Zeros(8).F64(1e9);
      char head[8];
      // A five-character, space-padded decimal length that counts the body plus the 16 header
      // bytes written after it (4 zeros, a U16 and 10 zeros). Five digits and the terminating null
      // fit the 8-byte buffer.
      std::snprintf(head, sizeof head, "%5zu", body.Size() + 16);
      plain.Raw(std::string(head)).Zeros(4).U16(31038).Zeros(10).Raw(body.Bytes());
    }
    // compressBound gives the worst-case output size. compress2 replaces n with the real
    // compressed size, and resize then trims the buffer to that size.
    uLongf n = compressBound(static_cast<uLong>(plain.Size()));
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, plain.Bytes().data(), static_cast<uLong>(plain.Size()), Z_DEFAULT_COMPRESSION);
    z.resize(n);
    char head[8];
    // Each zlib stream is preceded by its length as five zero-padded digits. This lets the three
    // packets of a block be told apart.
    std::snprintf(head, sizeof head, "%05zu", z.size());
    block.Raw(std::string(head)).Raw(z);
  }
  return block.Bytes();
}

// Runs the blocks through `feed` until at least a second has passed; blocks per second.
double Rate(const std::vector<std::vector<uint8_t>>& blocks, const std::function<void(const std::vector<uint8_t>&)>& feed,
            int64_t& passes) {
  // Time is checked only after a full pass over all the blocks, so at least one pass always runs,
  // which is 200 calls for main's inputs. passes ends up counting blocks fed, not rounds, so the
  // returned value is blocks per second.
  const auto t0 = Steady::now();
  passes = 0;
  do {
    for (const auto& b : blocks) feed(b);
    passes += static_cast<int64_t>(blocks.size());
  } while (Seconds(t0) < 1.0);
  return static_cast<double>(passes) / Seconds(t0);
}

void Row(const char* what, double v) { std::printf("%-52s %14.0f\n", what, v); }

}  // namespace

int main() {
  // An empty string means the temporary data root could not be made.
  const std::string dir = MakeBenchDataRoot();
  if (dir.empty()) return 1;
  ShiftedClock clock;
  // The clock is frozen before it is installed, so everything built afterwards reads kAt. From
  // then on it moves only through the Advance calls in the batch callbacks.
  clock.Freeze(kAt);
  InstallClock(&clock);
  std::string error;
  // The masters are written before any parser or builder is constructed. A failure ends the run
  // with the error text.
  if (!demo::WriteMasterSet(demo::BuildMasterSet(kAt), "\\zelvane\\masters\\", &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%-52s %14s\n", "measure", "per second");

  std::vector<std::vector<uint8_t>> pictures, trades, mcx;
  // All 200 inputs of each kind are built here, outside every timed span.
  for (int i = 0; i < 200; ++i) {
    pictures.push_back(BsePictures(i * 7, i));
    trades.push_back(BseTrades(i * 40, i));
    mcx.push_back(McxBlock(i * 24, i));
  }
  int64_t passes = 0;
  int64_t records = 0;
  {
    TFormParserBSE parser;
    // Pictures and ticks increment the same counter, so each row counts both kinds of record.
    parser.OnMarketPicture.Set([&](const TIMLUsableMarketPicture&) { ++records; });
    parser.OnTick.Set([&](const Tick2&) { ++records; });
    auto feed = [&](const std::vector<uint8_t>& b) { parser.ProcessBlock("UDP", 1, kAt, b.data(), static_cast<int32_t>(b.size())); };
    // This first run is discarded. records is reset before the timed runs, which use their own
    // start time so that the result is records per second rather than blocks per second.
    Rate(pictures, feed, passes);  // warm up
    records = 0;
    const auto t0 = Steady::now();
    Rate(pictures, feed, passes);
    Row("BSE market pictures decoded (parser alone)", static_cast<double>(records) / Seconds(t0));
    records = 0;
    const auto t1 = Steady::now();
    Rate(trades, feed, passes);
    Row("BSE trade and depth ticks decoded (parser alone)", static_cast<double>(records) / Seconds(t1));
  }
  // Two builder setups are measured. The single assignment below sets five levels, totals and
  // trades together, either all off or all on.
  for (const bool five : {false, true}) {
    TFormParserBSE parser;
    TFormIML2Tick2 builder;
    builder.Start(true);
    builder.five_levels = builder.switches.send_totals = builder.switches.send_trades = five;
    parser.OnMarketPicture.Set(&builder, &TFormIML2Tick2::OnMarketPictureTick);
    parser.OnTick.Set(&builder, &TFormIML2Tick2::OnTickRecord);
    int64_t ticks = 0;
    builder.Output().OnTickBatch.Set([&](int32_t, char, const std::string&, const Bytes& b, int32_t, uint8_t) {
      // TickCount turns the size of a batch into a record count. Each batch also moves the frozen
      // clock forward by one step.
      ticks += static_cast<int64_t>(TickCount(b.size()));
      clock.Advance(1);
    });
    auto feed = [&](const std::vector<uint8_t>& b) { parser.ProcessBlock("UDP", 1, kAt, b.data(), static_cast<int32_t>(b.size())); };
    Rate(pictures, feed, passes);  // warm the scrip cache
    ticks = 0;
    auto t0 = Steady::now();
    Rate(pictures, feed, passes);
    Row(five ? "BSE pictures -> ticks, five levels (parser+builder)" : "BSE pictures -> ticks, level 1 (parser+builder)",
        static_cast<double>(ticks) / Seconds(t0));
    // Trades are timed only in the level-1 setup.
    if (!five) {
      ticks = 0;
      t0 = Steady::now();
      Rate(trades, feed, passes);
      Row("BSE trades -> ticks (parser+builder)", static_cast<double>(ticks) / Seconds(t0));
    }
  }
  {
    TFormParserMCXExchFeed parser;
    int64_t pictures_out = 0;
    parser.OnMarketPicture.Set([&](const TIMLUsableMarketPicture&) { ++pictures_out; });
    auto feed = [&](const std::vector<uint8_t>& b) { parser.ProcessBlock("UDP", 1, kAt, b.data(), static_cast<int32_t>(b.size())); };
    const auto t0 = Steady::now();
    // This run has no warm-up. One Rate call yields both figures: messages over this loop's own
    // timer, and the blocks per second that Rate returns.
    const double blocks = Rate(mcx, feed, passes);
    Row("MCX market-by-price messages decoded, zlib included", static_cast<double>(pictures_out) / Seconds(t0));
    Row("MCX blocks of three packets decoded", blocks);
  }
  {
    boost::asio::io_context io;
    TFormParserMCXExchFeed parser;
    TFormMCXExchFeed2Tick2 builder{io};
    builder.Start();
    parser.OnMarketPicture.Set(&builder, &TFormMCXExchFeed2Tick2::OnMarketPictureTick);
    // Open interest is routed to the builder as well as market pictures.
    parser.OnOpenInterest.Set(&builder, &TFormMCXExchFeed2Tick2::OnOpenInterestTick);
    int64_t ticks = 0;
    builder.Output().OnTickBatch.Set([&](int32_t, char, const std::string&, const Bytes& b, int32_t, uint8_t) {
      ticks += static_cast<int64_t>(TickCount(b.size()));
      clock.Advance(1);
    });
    auto feed = [&](const std::vector<uint8_t>& b) { parser.ProcessBlock("UDP", 1, kAt, b.data(), static_cast<int32_t>(b.size())); };
    // This run is discarded so that the builder's first lookups fall outside the timed span.
    Rate(mcx, feed, passes);
    ticks = 0;
    const auto t0 = Steady::now();
    Rate(mcx, feed, passes);
    Row("MCX market by price -> ticks (parser+builder)", static_cast<double>(ticks) / Seconds(t0));
  }
  // Removes the temporary data root and everything written into it.
  std::filesystem::remove_all(dir);
  return 0;
}
