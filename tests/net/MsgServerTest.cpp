#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "net/MsgServer.h"
#include "protocol/FrameFixtures.h"
#include "support/Clock.h"

namespace {

struct Received {
  int32_t session;
  std::string name;
  char format;
  Bytes data;
  SeqNo seq;
};

class MsgServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Freeze(EncodeDateTime(2024, 3, 5, 9, 15, 2, 417));
    InstallClock(&clock_);
    msg_.ConfigureReaders(true);
    msg_.OnMessage.Set([this](TClientSession& c, const TReceivedMsg& m) {
      got_.push_back({c.record.session, m.name, m.body_format, m.data, m.seq_no});
    });
    msg_.OnSend.Set([this](TClientSession& c, std::span<const uint8_t> frame) {
      sent_.push_back({c.record.session, Bytes(frame.begin(), frame.end())});
      return c.Connected();
    });
    Connect(client_, 3, 555);
    Connect(other_, 4, 77);
  }
  void TearDown() override { InstallClock(nullptr); }

  // What the client server does to a session at connect and disconnect.
  static void Connect(TClientSession& c, int16_t slot, int32_t session) {
    c.record.slot = slot;
    c.record.session = session;
    c.record.connected = 1;
    c.Reset(TClientSession::Clock::now());
  }
  static void Disconnect(TClientSession& c) {
    c.record.connected = 0;
    c.Reset(TClientSession::Clock::now());
  }

  // What a client reading the sent frames would see (decompressing or not).
  static std::vector<Delivered> Decode(const Bytes& frame, bool decompress) {
    RecordingProcessor reader(decompress);
    reader.Receive(frame);
    return reader.got;
  }

  ShiftedClock clock_;
  TFormMsgServer msg_;
  TClientSession client_;
  TClientSession other_;
  TClientSession gone_;
  std::vector<Received> got_;
  std::vector<std::pair<int32_t, Bytes>> sent_;
};

Bytes RandomBytes(size_t n) {
  std::mt19937 rng(7);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

TEST_F(MsgServerTest, RepliesOver512BytesGoCompressedWhenThatHelps) {
  struct Case {
    const char* what;
    char flag;
    Bytes body;
    bool stream;  // SendStream, else SendBuffer
    char sent_format;
  };
  const std::vector<Case> cases = {
      {"512 bytes are not tried", 'R', Bytes(512, 'a'), true, 'R'},
      {"513 compressible bytes", 'R', Bytes(513, 'a'), true, 'L'},
      {"513 random bytes stay raw", 'R', RandomBytes(513), true, 'R'},
      {"a body already coded is left alone", 'L', Bytes(1000, 'a'), true, 'L'},
      {"SendBuffer never compresses", 'R', Bytes(1000, 'a'), false, 'R'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent_.clear();
    const bool ok = c.stream ? msg_.SendStream(client_, c.flag, 9, c.body, "ticks.reply.scrip.trades.2885")
                             : msg_.SendBuffer(client_, c.flag, 9, c.body, "ticks.reply.scrip.trades.2885");
    EXPECT_TRUE(ok);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].first, 555);
    const auto raw = Decode(sent_[0].second, /*decompress=*/false);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].format, c.sent_format);
    EXPECT_EQ(raw[0].seq, 9);
    EXPECT_EQ(raw[0].name, "ticks.reply.scrip.trades.2885");
    const bool compressed_here = c.flag == 'R' && c.sent_format == 'L';
    if (compressed_here) {
      EXPECT_LT(raw[0].data.size(), c.body.size());
      const auto restored = Decode(sent_[0].second, /*decompress=*/true);
      ASSERT_EQ(restored.size(), 1u);
      EXPECT_EQ(restored[0].data, c.body);
    } else {
      EXPECT_EQ(raw[0].data, c.body);
    }
  }
}

TEST_F(MsgServerTest, FlowViewShowsWhatTheSwitchesAndTemplateLetThrough) {
  struct Case {
    bool show_out, apply;
    std::string template_text, name;
    bool written;
  };
  const std::vector<Case> cases = {
      {false, false, "bcast.", "bcast.ticks.r.1", false},
      {true, false, "bcast.", "protocol.subscribe.add.", true},
      {true, true, "bcast.", "protocol.subscribe.add.", false},
      {true, true, "  bcast. ", "BCAST.TICKS.R.5", true},
      {true, true, "", "anything.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " with template '" + c.template_text + "'");
    msg_.Flow().Clear();
    msg_.SetShowOut(c.show_out);
    msg_.SetApply(c.apply);
    msg_.SetTemplate(c.template_text);
    msg_.SendBuffer(other_, 'R', 5, Bytes(10, 'x'), c.name);
    ASSERT_EQ(msg_.Flow().Lines().size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(msg_.Flow().Lines()[0], "O 09:15:02:417  77 5 " + c.name + " R 10");
    }
  }

  // A compressed reply shows the length before compression and the flag after.
  msg_.Flow().Clear();
  msg_.SetApply(false);
  msg_.SendStream(other_, 'R', 6, Bytes(600, 'y'), "tickora.s.");
  ASSERT_EQ(msg_.Flow().Lines().size(), 1u);
  EXPECT_EQ(msg_.Flow().Lines()[0], "O 09:15:02:417  77 6 tickora.s. L 600");

  // Received messages show with "Show In".
  msg_.SetShowIn(true);
  msg_.ReceiveData(client_, NamedFrame("client.info.", "terminal 4", 12).Encode());
  ASSERT_EQ(msg_.Flow().Lines().size(), 2u);
  EXPECT_EQ(msg_.Flow().Lines()[1], "I 09:15:02:417  555 12 client.info. R 10");
}

TEST_F(MsgServerTest, AFrameInManyPiecesReachesTheCoreOnceRestored) {
  const Bytes body = TickLike(200);
  Bytes packed;
  ASSERT_TRUE(Compress(body, packed));
  const Bytes frame = NamedFrame("bcast.ticks.", std::string(packed.begin(), packed.end()), 77, 'L').Encode();
  for (size_t i = 0; i < frame.size(); ++i) {
    EXPECT_TRUE(got_.empty()) << "delivered early at byte " << i;
    msg_.ReceiveData(client_, std::span<const uint8_t>(&frame[i], 1));
  }
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].session, 555);
  EXPECT_EQ(got_[0].name, "bcast.ticks.");
  EXPECT_EQ(got_[0].format, 'R');
  EXPECT_EQ(got_[0].data, body);
  EXPECT_EQ(got_[0].seq, 77);
}

TEST_F(MsgServerTest, AResetClearsTheClientStateAndFollowsTheSession) {
  client_.subscriptions.push_back("bcast.ticks.");
  client_.client_sequence = 4242;
  other_.subscriptions.push_back("bcast.ticks.");
  msg_.ReceiveData(client_, Bytes{'#', 'Z', 9, 1, 2});  // half a header stays buffered
  EXPECT_EQ(client_.reader.connection_id, 555);

  Disconnect(client_);
  EXPECT_TRUE(client_.subscriptions.empty());
  EXPECT_EQ(client_.client_sequence, 0);
  EXPECT_EQ(client_.reader.connection_id, -1);
  EXPECT_EQ(client_.reader.Buffer().UnreadCount(), 0);

  Connect(client_, 3, 556);
  EXPECT_EQ(client_.reader.connection_id, 556);
  msg_.ReceiveData(client_, NamedFrame("protocol.address.", "desk 9").Encode());
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].session, 556);
  // The other clients were not touched.
  EXPECT_EQ(other_.reader.connection_id, 77);
  EXPECT_EQ(other_.subscriptions.size(), 1u);
}

// The core may close the client from inside its message callback: the
// message it holds stays intact until it returns, what was still in the same
// piece belongs to nobody, and the reader is emptied afterwards.
TEST_F(MsgServerTest, AResetDuringDeliveryDropsTheRestOfThePiece) {
  msg_.OnMessage.Set([this](TClientSession& c, const TReceivedMsg& m) {
    Disconnect(client_);
    got_.push_back({c.record.session, m.name, m.body_format, m.data, m.seq_no});
  });
  const Bytes two = Concat({NamedFrame("a.", "1").Encode(), NamedFrame("b.", "2").Encode(), {'#', 'Z'}});
  msg_.ReceiveData(client_, two);
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].name, "a.");
  EXPECT_EQ(got_[0].data, ToBytes("1"));
  EXPECT_EQ(client_.reader.Buffer().UnreadCount(), 0);
  EXPECT_EQ(client_.reader.connection_id, -1);
}

// A peer announcing a frame of 2 GiB cannot make the reader hold more than its
// limit; once the announced frame is given up, the next real frame gets through.
TEST_F(MsgServerTest, AnOversizedFrameIsGivenUpWithinTheReaderLimit) {
  RawFrame huge = NamedFrame("x.", "");
  huge.data_length = 0x7fffffff;
  Bytes head = huge.Encode();
  head.resize(head.size() - 6);  // header only
  msg_.ReceiveData(client_, head);
  const Bytes filler(65536, 'f');
  for (int i = 0; i < 20 * 16; ++i) msg_.ReceiveData(client_, filler);  // 20 MiB
  EXPECT_LE(client_.reader.Buffer().Capacity(), TClientSession::kReaderLimit);
  msg_.ReceiveData(client_, NamedFrame("after.", "ok").Encode());
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].name, "after.");
  EXPECT_EQ(got_[0].data, ToBytes("ok"));
}

TEST_F(MsgServerTest, AFrameForAGoneSessionIsCountedAsDropped) {
  EXPECT_FALSE(msg_.SendBuffer(gone_, 'R', 1, Bytes(3, 'z'), "x."));
  bool found = false;
  for (const auto& c : msg_.Counters())
    if (c.name == "Frames Dropped") found = c.get() == 1;
  EXPECT_TRUE(found);
}

}  // namespace

// A body no consumer can read never reaches the core: a tick batch of it
// would become garbage records. Each is counted and logged; the good ones
// around it get through.
TEST_F(MsgServerTest, UndecodableBodiesAreCountedLoggedAndDropped) {
  const Bytes body = TickLike(40);
  Bytes packed;
  ASSERT_TRUE(Compress(body, packed));
  Bytes damaged = packed;
  damaged.resize(damaged.size() / 2);
  struct Case {
    const char* what;
    RawFrame frame;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"raw", NamedFrame("scast.ticks.r.", std::string(body.begin(), body.end())), true},
      {"compressed", NamedFrame("scast.ticks.l.", std::string(packed.begin(), packed.end()), 0, 'L'), true},
      {"format C", NamedFrame("scast.ticks.c.", std::string(240, 'c'), 0, 'C'), false},
      {"a cut LZO body", NamedFrame("scast.ticks.cut.", std::string(damaged.begin(), damaged.end()), 0, 'L'), false},
      {"an unknown coding", NamedFrame("scast.ticks.x.", std::string(48, 'x'), 0, 'X'), false},
      {"format byte 0 is raw", NamedFrame("client.info.", "me", 0, 0), true},
  };
  int64_t dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    got_.clear();
    msg_.ReceiveData(client_, c.frame.Encode());
    EXPECT_EQ(got_.size(), c.delivered ? 1u : 0u);
    if (!c.delivered) ++dropped;
    EXPECT_EQ(msg_.Undecodable(), dropped);
  }
  const auto& lines = msg_.Log().Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("undecodable body") != std::string::npos; }),
            3);
  EXPECT_NE(lines.back().find("format X"), std::string::npos) << lines.back();
}

// A header announcing more than 16 MiB costs its start byte only: the
// frame right behind it is read at once, not after 100 MB of waiting.
TEST_F(MsgServerTest, AHeaderOverTheLengthBoundIsOneRejectedByte) {
  for (const int32_t announced : {100 * 1000 * 1000, kMaxDataLength + 1}) {
    SCOPED_TRACE(announced);
    got_.clear();
    Connect(client_, 3, 555);
    RawFrame lie = NamedFrame("x.", "");
    lie.data_length = announced;
    Bytes head = lie.Encode();
    head.resize(3 + 1 * 2 + 5);  // "#Z", N, the name, D, format
    msg_.ReceiveData(client_, Concat({head, NamedFrame("protocol.subscribe.add.", "bcast.ticks.", 5).Encode()}));
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].name, "protocol.subscribe.add.");
    EXPECT_EQ(client_.reader.RejectedBytes(), static_cast<int64_t>(head.size()))
        << "the start byte, then the rest of the false header as garbage";
  }
  // The bound itself is a frame.
  got_.clear();
  const Bytes big(static_cast<size_t>(kMaxDataLength), 'b');
  msg_.ReceiveData(client_, NamedFrame("big.", std::string(big.begin(), big.end())).Encode());
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].data.size(), big.size());
}

// A slot that once read a big frame gives the storage back when reset, and
// its rejected bytes stay in the total after the client has gone.
TEST_F(MsgServerTest, AResetReleasesBigReaderStorageAndKeepsTheRejectedCount) {
  const std::string body(4 << 20, 'q');
  const Bytes frame = NamedFrame("big.", body).Encode();
  msg_.ReceiveData(client_, std::span<const uint8_t>(frame).first(frame.size() - 10));  // the client goes mid-frame
  EXPECT_GT(client_.reader.Buffer().Capacity(), 4 << 20);
  Disconnect(client_);
  EXPECT_LE(client_.reader.Buffer().Capacity(), TProcessor::kKeepCapacity);

  Connect(client_, 3, 555);
  msg_.ReceiveData(client_, Concat({ToBytes("garbage..."), NamedFrame("a.", "1").Encode()}));
  EXPECT_EQ(msg_.RejectedBytes(), 10);
  Disconnect(client_);
  Connect(client_, 3, 555);
  EXPECT_EQ(msg_.RejectedBytes(), 10) << "a client leaving does not take its count away";
  const auto& counters = msg_.Counters();
  const auto it = std::find_if(counters.begin(), counters.end(), [](const auto& c) { return c.name == "Rejected Bytes"; });
  ASSERT_NE(it, counters.end());
  EXPECT_EQ(it->get(), 10.0);
  EXPECT_EQ(it->kind, Component::CounterKind::Total);
}
