// The upstream message handler: bytes fed in socket-sized pieces, frames cut
// on its process timer, damaged input skipped, requests framed for sending.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <string>
#include <vector>

#include "Loopback.h"
#include "net/MsgHandler.h"
#include "protocol/FrameFixtures.h"
#include "protocol/UtilsLZO.h"

namespace {

using namespace std::chrono_literals;

class MsgHandlerTest : public ::testing::Test {
 protected:
  MsgHandlerTest() {
    handler.OnMessage.Set([this](int32_t source, const TReceivedMsg& m) {
      sources.push_back(source);
      messages.push_back(m);
    });
  }
  void Feed(const Bytes& bytes) { handler.Feed("TCP", 9001, 0, bytes); }

  boost::asio::io_context io;
  TFormMsgHandler handler{io, "Link Handler"};
  std::vector<int32_t> sources;
  std::vector<TReceivedMsg> messages;
};

TEST_F(MsgHandlerTest, ALargeMessageInTwentyPiecesIsDeliveredOnceAfterTheLast) {
  const std::string body(70000, 'q');
  const Bytes frame = NamedFrame("bcast.ticks.r.20001", body, 77).Encode();
  const size_t piece = frame.size() / 20 + 1;
  for (size_t at = 0; at < frame.size(); at += piece) {
    EXPECT_TRUE(messages.empty());
    Feed(Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(std::min(frame.size(), at + piece))));
    RunFor(io, 5ms);
  }
  ASSERT_TRUE(RunUntil(io, [&] { return !messages.empty(); }, 5s));
  RunFor(io, 120ms);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data.size(), body.size());
  EXPECT_EQ(messages[0].seq_no, 77);
  EXPECT_EQ(sources[0], 9001);
  EXPECT_FALSE(handler.TimerRunning());
}

TEST_F(MsgHandlerTest, LengthsAboveSixteenMebibytesAreSkippedAsGarbage) {
  struct Case {
    int32_t length;
    bool awaited;
  };
  for (const Case c : {Case{16777217, false}, Case{16777216, true}, Case{-5, false}}) {
    SCOPED_TRACE(c.length);
    handler.ResetCounters();
    RawFrame f = NamedFrame("bcast.ticks.r.1", "");
    f.data_length = c.length;
    Bytes bytes = f.Encode();
    bytes.resize(bytes.size() + 64, ' ');
    Feed(bytes);
    handler.Process();
    EXPECT_EQ(handler.RejectedBytes() > 0, !c.awaited);
  }
}

TEST_F(MsgHandlerTest, TheTimerStopsBelowAHeaderAndStartsWithTheNextFeed) {
  Feed(Bytes(13, '#'));
  EXPECT_TRUE(handler.TimerRunning());
  ASSERT_TRUE(RunUntil(io, [&] { return !handler.TimerRunning(); }, 5s));
  Feed(Bytes{'x'});
  EXPECT_TRUE(handler.TimerRunning());
}

TEST_F(MsgHandlerTest, DamagedInputIsDroppedAndCounted) {
  handler.show_in = true;
  RawFrame bad_trailer = NamedFrame("bcast.ticks.r.2", "abcd");
  bad_trailer.body_end = '%';
  // An "L" body that the decompressor refuses.
  const RawFrame bad_lzo = NamedFrame("bcast.ticks.r.3", std::string(40, '\x11'), 3, 'L');
  std::string plain;
  for (int i = 0; plain.size() < 2400; ++i) plain += "tick " + std::to_string(i % 97) + ";";
  Bytes good_body;
  ASSERT_TRUE(Compress(ToBytes(plain), good_body));
  RawFrame good_lzo = NamedFrame("bcast.ticks.r.4", "", 4, 'L');
  good_lzo.data = good_body;
  Feed(Concat({ToBytes("garbage before"), bad_trailer.Encode(), bad_lzo.Encode(), good_lzo.Encode()}));
  handler.Process();
  EXPECT_EQ(handler.BadFrames(), 1);
  EXPECT_EQ(handler.FrameDisplay(), "Bad");
  const auto& flow = handler.Flow().Lines();
  EXPECT_TRUE(std::any_of(flow.begin(), flow.end(), [](const std::string& l) {
    return l.find("In Bad bcast.ticks.r.2 4 %") != std::string::npos;
  }));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].undecodable);
  EXPECT_TRUE(messages[0].data.empty());
  EXPECT_EQ(messages[0].body_format, 'R');
  EXPECT_EQ(messages[1].data, ToBytes(plain));
  EXPECT_EQ(handler.Undecodable(), 1);
  EXPECT_GT(handler.RejectedBytes(), 0);
}

TEST_F(MsgHandlerTest, SendTextFramesTheRequestAndTheFilterOnlyHidesIt) {
  Bytes sent;
  handler.OnSend.Set([&](int32_t, std::span<const uint8_t> frame) {
    sent.assign(frame.begin(), frame.end());
    return true;
  });
  handler.show_out = handler.show_in = true;
  handler.apply = true;
  EXPECT_TRUE(handler.SendText("protocol.subscribe.add.", "bcast.ticks.", 5));
  EXPECT_EQ(sent.size(), 49u);
  EXPECT_EQ(sent[23 + 3 + 4], 'R');
  EXPECT_TRUE(handler.Flow().Lines().empty());  // filtered by "bcast."
  Feed(sent);
  handler.Process();
  ASSERT_EQ(messages.size(), 1u);  // delivered all the same
  EXPECT_TRUE(handler.Flow().Lines().empty());
  handler.OnSend.Clear();
  EXPECT_FALSE(handler.SendText("protocol.subscribe.add.", "ncast.ticks.", 5));
}

}  // namespace
