// Frame packing and parsing rates for tick bodies, and LZO1X-1 speed and ratio
// on tick-like records. Prints a table; runs in a few seconds.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "net/TCPServer.h"
#include "protocol/ClassProcessorMsg.h"
#include "protocol/MsgPacket.h"
#include "protocol/UtilsLZO.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRunSeconds = 0.25;

// Repeats op until kRunSeconds have passed; returns operations per second.
double Rate(const std::function<void()>& op) {
  const auto start = Clock::now();
  long n = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 8; ++i) op();
    n += 8;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kRunSeconds);
  return static_cast<double>(n) / elapsed;
}

// 24-byte tick records as a busy feed produces them: a few exchanges, the
// clock moving a second every few dozen ticks, 2000 scrips with a hot few,
// trade/bid/ask/volume kinds, float prices walking by the tick size.
Bytes TickRecords(size_t count, unsigned seed = 7) {
  // A fixed default seed makes every call with the same count return identical bytes.
  std::mt19937 rng(seed);
  std::vector<float> price(2000);
  // Starting prices run from 50.00 to 3049.99.
  for (auto& p : price) p = 50.0f + static_cast<float>(rng() % 300000) / 100.0f;
  const char exchanges[] = {'N', 'N', 'N', 'F', 'F', 'B', 'M', 'U'};
  const char kinds[] = {'T', 'T', 'B', 'A', 'B', 'A', 'V', 'O'};
  uint32_t time = 800000000;
  Bytes out;
  out.reserve(count * 24);
  for (size_t i = 0; i < count; ++i) {
    // Each tick has a 1-in-40 chance of moving the time forward.
    if (rng() % 40 == 0) ++time;
    // One tick in four picks any of the 2000 scrips; the rest pick one of the first 50.
    const uint32_t scrip = (rng() % 4 == 0) ? rng() % 2000 : rng() % 50;  // a hot few
    // Each step moves the price by −0.10 to +0.10 in steps of 0.05.
    price[scrip] += 0.05f * static_cast<float>(static_cast<int>(rng() % 5) - 2);
    const uint32_t qty = 1 + rng() % 5000;
    const uint32_t orders = rng() % 40;
    // The byte layout is: 0 exchange, 1–4 time, 5 'E', 6–9 scrip number, 10 kind, 11–14 price,
    // 15–18 quantity, 19–22 orders, 23 a value from 0 to 2. The memcpy calls keep the host byte
    // order.
    uint8_t r[24] = {};
    r[0] = static_cast<uint8_t>(exchanges[rng() % 8]);
    std::memcpy(r + 1, &time, 4);
    r[5] = 'E';
    const uint32_t scrip_no = 100000 + scrip;
    std::memcpy(r + 6, &scrip_no, 4);
    r[10] = static_cast<uint8_t>(kinds[rng() % 8]);
    std::memcpy(r + 11, &price[scrip], 4);
    std::memcpy(r + 15, &qty, 4);
    std::memcpy(r + 19, &orders, 4);
    r[23] = static_cast<uint8_t>(rng() % 3);
    out.insert(out.end(), r, r + 24);
  }
  return out;
}

void Row(const char* what, size_t body, double per_second, double bytes_each, const char* extra = "") {
  // MB/s is operations per second times the bytes per operation, divided by 1e6.
  std::printf("%-28s %8zu %14.0f %10.1f  %s\n", what, body, per_second, per_second * bytes_each / 1e6, extra);
}

}  // namespace

int main() {
  const size_t sizes[] = {1024, 4096, 16384, 65536};
  std::printf("(hot caches: each row reuses one body, so copies run at cache speed)\n");
  std::printf("%-28s %8s %14s %10s\n", "operation", "body B", "per second", "MB/s");

  TMsgPacket packet;
  for (size_t size : sizes) {
    // The record count is rounded down, so the actual body is smaller than the label: 1024 / 24
    // gives 42 records, or 1008 bytes. The body column prints the real size.
    const Bytes body = TickRecords(size / 24);
    Bytes frame;
    // The same frame buffer is reused on every call.
    const double rate = Rate([&] { packet.Pack('R', "bcast.ticks.r.17", 1, frame, body); });
    Row("pack frame (R)", body.size(), rate, static_cast<double>(frame.size()));
  }

  for (size_t size : sizes) {
    const Bytes body = TickRecords(size / 24);
    // 64 frames back to back, fed in 64 KiB arrivals as a socket would.
    Bytes stream;
    for (int i = 0; i < 64; ++i) {
      // Each frame carries its index i as the third argument.
      const Bytes f = packet.Pack('R', "bcast.ticks.r.17", i, body);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    TProcessorPacket reader;
    long got = 0;
    reader.OnMessage.Set([&](int32_t, const TReceivedMsg&) { ++got; });
    // One pass feeds the whole stream in slices of up to 64 KiB. The pass rate is multiplied by 64
    // to give frames per second.
    const double passes = Rate([&] {
      for (size_t at = 0; at < stream.size(); at += 65536)
        reader.Receive(std::span<const uint8_t>(stream).subspan(at, std::min<size_t>(65536, stream.size() - at)));
    });
    // Reports when no frames arrived or any bytes were rejected.
    if (got == 0 || reader.RejectedBytes() != 0) std::printf("parse went wrong: %ld frames\n", got);
    Row("parse frames (R)", body.size(), passes * 64, static_cast<double>(stream.size()) / 64);
  }

  for (size_t size : sizes) {
    const Bytes body = TickRecords(size / 24);
    // A client's stream as the client server sees it: frame, marker, ...
    Bytes stream;
    const std::string marker = TFormTCPServer::kMarker;
    for (int i = 0; i < 64; ++i) {
      const Bytes f = packet.Pack('R', "scast.ticks.nse.4", i, body);
      stream.insert(stream.end(), f.begin(), f.end());
      stream.insert(stream.end(), marker.begin(), marker.end());
    }
    TMarkerSplitter splitter(marker);
    long pieces = 0;
    const double passes = Rate([&] {
      for (size_t at = 0; at < stream.size(); at += 65536)
        splitter.Feed(std::span<const uint8_t>(stream).subspan(at, std::min<size_t>(65536, stream.size() - at)),
                      [&](std::span<const uint8_t>, bool eol) { return pieces += eol, true; });
    });
    if (pieces == 0) std::printf("split went wrong\n");
    Row("split at markers", body.size(), passes * 64, static_cast<double>(stream.size()) / 64);
  }

  for (size_t size : sizes) {
    const Bytes body = TickRecords(size / 24);
    Bytes packed;
    Compress(body, packed);
    const Bytes frame = packet.Pack('L', "bcast.ticks.r.17", 1, packed);
    TProcessorPacket reader;
    // The frame carries an LZO-compressed body, and the reader is told to decompress it.
    reader.decompress = true;
    Row("parse + restore (L)", body.size(), Rate([&] { reader.Receive(frame); }), static_cast<double>(body.size()),
        "MB/s of restored body");
  }

  std::printf("\n%-28s %8s %14s %10s  %s\n", "LZO1X-1 on tick records", "body B", "per second", "MB/s", "ratio");
  for (size_t size : sizes) {
    const Bytes body = TickRecords(size / 24);
    Bytes packed;
    // When Compress returns false, the ratio text adds "sent raw".
    const bool compressed = Compress(body, packed);
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.2f (%zu -> %zu%s)", static_cast<double>(body.size()) / packed.size(),
                  body.size(), packed.size(), compressed ? "" : ", sent raw");
    Row("compress", body.size(), Rate([&] { Compress(body, packed); }), static_cast<double>(body.size()), ratio);
    Compress(body, packed);
    Bytes restored;
    // The restored size is used for the MB/s figure, so compress and decompress are compared on
    // the same byte count.
    Row("decompress", body.size(), Rate([&] { Decompress(packed, restored); }), static_cast<double>(body.size()));
  }

  std::printf("\n");
  {
    Bytes garbage(1 << 20);
    std::mt19937 rng(3);
    // About one byte in eight is '#'; the rest are random bytes.
    for (auto& b : garbage) b = static_cast<uint8_t>(rng() % 8 == 0 ? '#' : rng());
    TProcessorPacket reader;
    Row("skip garbage (1 MiB)", garbage.size(), Rate([&] { reader.Receive(garbage); }),
        static_cast<double>(garbage.size()), "rejected byte by byte");
  }
  return 0;
}
