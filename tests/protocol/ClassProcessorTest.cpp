#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/FrameFixtures.h"
#include "protocol/UtilsLZO.h"

namespace {

Bytes Compressed(const Bytes& body) {
  Bytes out;
  EXPECT_TRUE(Compress(body, out));
  return out;
}

TEST(ClassProcessor, FrameInTwoHalvesIsOneMessageAfterTheSecond) {
  RecordingProcessor reader(true, /*slot=*/12, /*connection=*/345);
  const Bytes frame = NamedFrame("client.info.", "terminal 4", 8).Encode();
  reader.Receive(Bytes(frame.begin(), frame.begin() + 10));
  EXPECT_TRUE(reader.got.empty());
  reader.Receive(Bytes(frame.begin() + 10, frame.end()));
  ASSERT_EQ(reader.got.size(), 1u);
  EXPECT_EQ(reader.processor.Arrivals(), 2);
  EXPECT_EQ(reader.processor.Frames(), 1);
  EXPECT_EQ(reader.processor.BytesIn(), static_cast<int64_t>(frame.size()));
  EXPECT_EQ(reader.got[0].connection, 345);
  EXPECT_EQ(reader.got[0].source, 12);
  EXPECT_EQ(reader.got[0].data, ToBytes("terminal 4"));
}

// What each body format looks like to the consumer, with decompression on and off.
TEST(ClassProcessor, BodyFormatsAsTheConsumerSeesThem) {
  const Bytes body = TickLike(200);
  const Bytes packed = Compressed(body);
  Bytes corrupt = packed;
  corrupt.resize(corrupt.size() / 2);
  struct Case {
    std::string what;
    bool decompress;
    char format_sent;
    Bytes sent;
    char format_seen;
    Bytes seen;
    bool undecodable;
  };
  const std::vector<Case> cases = {
      {"L restored", true, 'L', packed, 'R', body, false},
      {"L kept when off", false, 'L', packed, 'L', packed, false},
      {"L corrupted", true, 'L', corrupt, 'R', {}, true},
      {"L garbage", true, 'L', ToBytes("not lzo at all"), 'R', {}, true},
      {"C marked, unchanged", true, 'C', ToBytes("foreign"), 'C', ToBytes("foreign"), true},
      {"C unmarked when off", false, 'C', ToBytes("foreign"), 'C', ToBytes("foreign"), false},
      {"R untouched", true, 'R', ToBytes("plain"), 'R', ToBytes("plain"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingProcessor reader(c.decompress);
    RawFrame f = NamedFrame("bcast.ticks.r.3", "", 30);
    f.format = static_cast<uint8_t>(c.format_sent);
    f.data = c.sent;
    reader.Receive(Concat({f.Encode(), NamedFrame("next.", "after", 31).Encode()}));
    ASSERT_EQ(reader.got.size(), 2u);
    EXPECT_EQ(reader.got[0].format, c.format_seen);
    EXPECT_EQ(reader.got[0].data, c.seen);
    EXPECT_EQ(reader.got[0].data_length, static_cast<int32_t>(c.seen.size()));
    EXPECT_EQ(reader.got[0].undecodable, c.undecodable);
    EXPECT_EQ(reader.got[0].seq, 30);
    EXPECT_EQ(reader.got[1].name, "next.");
    EXPECT_EQ(reader.got[1].data, ToBytes("after"));
    EXPECT_FALSE(reader.got[1].undecodable);
  }
}

TEST(ClassProcessor, AConsumerErrorCostsOnlyItsOwnMessage) {
  TProcessorPacket p;
  std::vector<std::string> names;
  p.OnMessage.Set([&](int32_t, const TReceivedMsg& m) {
    names.push_back(m.name);
    if (m.name == "boom.") throw std::runtime_error("consumer failed");
  });
  p.Receive(Concat({NamedFrame("boom.", "x").Encode(), NamedFrame("fine.", "y").Encode()}));
  EXPECT_EQ(names, (std::vector<std::string>{"boom.", "fine."}));
  EXPECT_TRUE(p.Message().data.empty());
}

// Bytes the buffer could not store leave a hole in the frame they belonged
// to; the reader gives that frame up and finds the next one.
TEST(ClassProcessor, LostBytesGiveUpTheFrameInProgress) {
  RecordingProcessor reader;
  reader.processor.Buffer().SetCapacityLimit(6000);
  const Bytes big = NamedFrame("big.", std::string(8000, 'b')).Encode();
  reader.Receive(Bytes(big.begin(), big.begin() + 4000));
  EXPECT_TRUE(reader.processor.InBody());
  reader.Receive(Bytes(big.begin() + 4000, big.end()));  // cannot be stored
  EXPECT_FALSE(reader.processor.InBody());
  reader.Receive(NamedFrame("small.", "s").Encode());
  EXPECT_EQ(reader.Names(), std::vector<std::string>{"small."});
}

TEST(ClassProcessor, ResetForgetsPartialFrameAndCounters) {
  RecordingProcessor reader;
  const Bytes frame = NamedFrame("a.", "body").Encode();
  reader.Receive(ToBytes("garbage-garbage-"));
  reader.Receive(Bytes(frame.begin(), frame.begin() + 12));
  reader.processor.Reset();
  EXPECT_EQ(reader.processor.Buffer().UnreadCount(), 0);
  EXPECT_EQ(reader.processor.RejectedBytes(), 0);
  EXPECT_EQ(reader.processor.Frames(), 0);
  EXPECT_EQ(reader.processor.Arrivals(), 0);
  EXPECT_FALSE(reader.processor.InBody());
  reader.Receive(frame);
  EXPECT_EQ(reader.Names(), std::vector<std::string>{"a."});
}

// A consumer that feeds the reader again from inside its callback (a reply
// loop on loopback) gets every message once, in order.
TEST(ClassProcessor, FeedingFromInsideTheCallbackKeepsOrder) {
  TProcessorPacket p;
  std::vector<std::string> names;
  const Bytes later = NamedFrame("later.", "z").Encode();
  p.OnMessage.Set([&](int32_t, const TReceivedMsg& m) {
    names.push_back(m.name);
    if (m.name == "first.") p.Receive(later);
  });
  p.Receive(Concat({NamedFrame("first.", "a").Encode(), NamedFrame("second.", "b").Encode()}));
  EXPECT_EQ(names, (std::vector<std::string>{"first.", "second.", "later."}));
}

TEST(ClassProcessor, SkipRejectedCountsAndConsumes) {
  TProcessorPacket p;
  p.Feed(ToBytes("0123456789"));
  p.SkipRejected(4);
  EXPECT_EQ(p.RejectedBytes(), 4);
  EXPECT_EQ(p.Buffer().UnreadCount(), 6);
}

}  // namespace
