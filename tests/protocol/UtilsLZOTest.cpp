#include <gtest/gtest.h>

#include <lzo/lzo1x.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/FrameFixtures.h"
#include "protocol/UtilsLZO.h"

namespace {

Bytes Repeated(size_t n, uint8_t b = 'A') { return Bytes(n, b); }

Bytes Random(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The bare library compressor, for streams Compress would refuse to send.
Bytes RawLzo(const Bytes& in) {
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  Bytes out(in.size() + in.size() / 16 + 67);
  lzo_uint n = out.size();
  EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data()), LZO_E_OK);
  out.resize(n);
  return out;
}

TEST(UtilsLZO, CompressesOnlyBodiesFromTheFloorUpThatShrink) {
  struct Case {
    std::string what;
    Bytes body;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"255 repeated bytes", Repeated(255), false},
      {"256 repeated bytes", Repeated(256), true},
      {"1000 random bytes", Random(1000), false},
      {"empty", {}, false},
      {"200 tick records", TickLike(200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes target = ToBytes("stale");
    EXPECT_EQ(Compress(c.body, target), c.compressed);
    if (!c.compressed) {
      EXPECT_EQ(target, c.body);
      continue;
    }
    EXPECT_LT(target.size(), c.body.size());
    Bytes restored;
    EXPECT_TRUE(Decompress(target, restored).Ok());
    EXPECT_EQ(restored, c.body);
  }
}

// A body that shrinks more than the receivers' 50:1 allowance would arrive
// empty everywhere, so it must go out raw; up to the allowance it is compressed.
TEST(UtilsLZO, NeverEmitsABodyTheReceiverCannotRestore) {
  for (size_t length : {size_t{300}, size_t{2048}, size_t{2049}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(length);
    const Bytes body = Repeated(length, 0);
    const size_t raw_compressed = RawLzo(body).size();
    const bool restorable = length <= DecompressBound(raw_compressed);
    Bytes target;
    EXPECT_EQ(Compress(body, target), restorable);
    Bytes restored;
    if (restorable) {
      EXPECT_TRUE(Decompress(target, restored).Ok());
      EXPECT_EQ(restored, body);
    } else {
      EXPECT_EQ(target, body);
    }
  }
  Bytes target;
  EXPECT_FALSE(Compress(Repeated(size_t{1} << 20, 0), target)) << "1 MiB of zeros is past the allowance";
}

TEST(UtilsLZO, DecompressionFailsInsteadOfWritingPastItsArea) {
  const Bytes body = Repeated(size_t{1} << 20, 0);
  const Bytes stream = RawLzo(body);
  ASSERT_GT(body.size(), DecompressBound(stream.size()));
  Bytes target = ToBytes("stale");
  const TDecompressResult r = Decompress(stream, target);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.compressed_length, stream.size());
  EXPECT_LE(r.output_length, DecompressBound(stream.size()));
  EXPECT_TRUE(target.empty());
}

TEST(UtilsLZO, MalformedStreamsFail) {
  const Bytes good = RawLzo(TickLike(100));
  const std::vector<Bytes> bad = {
      {},
      Random(64, 7),
      Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),  // cut short
      Concat({good, ToBytes("trailing")}),                                     // input left over
  };
  for (const Bytes& b : bad) {
    Bytes target;
    EXPECT_FALSE(Decompress(b, target).Ok());
    EXPECT_TRUE(target.empty());
  }
}

TEST(UtilsLZO, BoundIsFiftyTimesTheInputButAtLeast2048) {
  EXPECT_EQ(DecompressBound(0), 2048u);
  EXPECT_EQ(DecompressBound(40), 2048u);
  EXPECT_EQ(DecompressBound(41), 2050u);
  EXPECT_EQ(DecompressBound(1000), 50000u);
}

}  // namespace
