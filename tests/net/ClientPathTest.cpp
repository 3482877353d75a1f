// The client server and the message queue wired as the core wires them, with
// real clients on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Loopback.h"
#include "net/ClientLink.h"
#include "net/MsgServer.h"
#include "net/TCPServer.h"
#include "protocol/FrameFixtures.h"
#include "testing/TempDir.h"

namespace {

using namespace std::chrono_literals;

const std::string kMarker = "[-=**=-]";

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Stands in for the core: subscriptions set the client sequence, every
// other message is answered with an echo.
class ClientPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetBindAddress("127.0.0.1");
    server_.SetServerName("PathTest", 0);
    server_.SetMarkerMode(true);
    msg_.ConfigureReaders(true);
    server_.OnData.Set(&msg_, &TFormMsgServer::ReceiveData);
    msg_.OnSend.Set(&server_, &TFormTCPServer::SendFrame);
    msg_.OnMessage.Set([this](TClientSession& client, const TReceivedMsg& m) {
      got_.push_back({client.record.session, m.name, Text(m.data)});
      if (NameMatches(m.name, "protocol.subscribe.add.")) {
        client.subscriptions.push_back(Text(m.data));
        client.client_sequence = m.seq_no;
      } else {
        msg_.SendStream(client, 'R', m.seq_no, m.data, "echo." + m.name);
      }
    });
    ASSERT_TRUE(server_.Start());
  }

  std::unique_ptr<TestClient> Connect(int* slot) {
    auto c = std::make_unique<TestClient>(server_.BoundPort());
    const int port = c->LocalPort();
    EXPECT_TRUE(RunUntil(io_, [&] {
      for (int s = 1; s <= TFormTCPServer::kSlots; ++s)
        if (server_.Connected(s) && server_.RemotePort(s) == port) return (*slot = s), true;
      return false;
    }));
    return c;
  }

  static std::string Framed(const std::string& name, const std::string& body, SeqNo seq = 0) {
    return Text(NamedFrame(name, body, seq).Encode()) + kMarker;
  }

  // Reads the echoes a client has received (frames between markers).
  static std::vector<Delivered> Echoes(TestClient& c) {
    RecordingProcessor reader;
    std::string all = c.Received();
    for (size_t at; (at = all.find(kMarker)) != std::string::npos;) all.erase(at, kMarker.size());
    reader.Receive(ToBytes(all));
    return reader.got;
  }

  struct Got {
    int32_t session;
    std::string name, body;
  };
  TempDataRoot root_;
  boost::asio::io_context io_;
  TFormTCPServer server_{io_};
  TFormMsgServer msg_;
  std::vector<Got> got_;
};

TEST_F(ClientPathTest, AFrameOverManyWritesReachesTheCoreOnce) {
  int slot = 0;
  auto c = Connect(&slot);
  const std::string small = Framed("client.info.", "desk 4 / terminal 9");
  for (char byte : small) {
    EXPECT_TRUE(got_.empty());
    c->SendAll(io_, std::string(1, byte));
    RunFor(io_, 1ms);
  }
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 1; }));
  EXPECT_EQ(got_[0].session, server_.Connection(slot).session);
  EXPECT_EQ(got_[0].body, "desk 4 / terminal 9");

  // A body far above the 65536-byte line limit arrives in parts and is joined.
  std::string big(200000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  c->SendAll(io_, Framed("scast.ticks.nse.4", big));
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 2; }));
  EXPECT_TRUE(got_[1].body == big);

  // Both were answered; the echo of the big body went compressed or not, and
  // comes back whole either way.
  ASSERT_TRUE(RunUntil(io_, [&] {
    c->Drain();
    return Echoes(*c).size() == 2;
  }));
  const auto echoes = Echoes(*c);
  EXPECT_EQ(echoes[0].name, "echo.client.info.");
  EXPECT_TRUE(Text(echoes[1].data) == big);
}

// A marker inside a frame is data on both sides: the server's splitter
// hands the client's frame on whole, and the client link reads the echo whole.
TEST_F(ClientPathTest, MarkersInsideFramesSurviveBothWays) {
  TClientLink link;
  ASSERT_TRUE(link.Connect("127.0.0.1", server_.BoundPort()));
  const std::string text = "desk [-=**=-] 4 [-=**=-]";
  ASSERT_TRUE(link.Send("client.info.", 1, text));
  ASSERT_TRUE(link.Send("protocol.subscribe.add.", 2, "bcast.ticks."));
  ASSERT_TRUE(link.Send("next.", 3, "[-=**=-]"));
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 3; }));
  EXPECT_EQ(got_[0].body, text);
  EXPECT_EQ(got_[1].name, "protocol.subscribe.add.");
  EXPECT_EQ(got_[2].body, "[-=**=-]");
  EXPECT_EQ(msg_.RejectedBytes(), 0);

  std::vector<TReceivedMsg> echoes;
  ASSERT_TRUE(RunUntil(io_, [&] {
    TReceivedMsg m;
    while (link.Receive(m, std::chrono::milliseconds(0))) echoes.push_back(m);
    return echoes.size() == 2;
  }));
  EXPECT_EQ(echoes[0].name, "echo.client.info.");
  EXPECT_EQ(Text(echoes[0].data), text);
  EXPECT_EQ(Text(echoes[1].data), "[-=**=-]");
}

TEST_F(ClientPathTest, AReconnectOnTheSameSlotStartsWithNoSubscriptionsAndSequenceZero) {
  int slot = 0;
  auto c = Connect(&slot);
  c->SendAll(io_, Framed("protocol.subscribe.add.", "bcast.ticks.", 5000));
  ASSERT_TRUE(RunUntil(io_, [&] { return server_.Session(slot).client_sequence == 5000; }));
  EXPECT_EQ(server_.Session(slot).subscriptions, std::vector<std::string>{"bcast.ticks."});
  // Half a frame is left in the reader when the client goes.
  c->SendAll(io_, Framed("client.info.", "x").substr(0, 9) + kMarker);
  RunFor(io_, 20ms);
  const int32_t first_session = server_.Connection(slot).session;
  c->Close();
  ASSERT_TRUE(RunUntil(io_, [&] { return !server_.Connected(slot); }));
  EXPECT_EQ(server_.Session(slot).reader.connection_id, -1);

  int again = 0;
  auto d = Connect(&again);
  ASSERT_EQ(again, slot);
  EXPECT_TRUE(server_.Session(slot).subscriptions.empty());
  EXPECT_EQ(server_.Session(slot).client_sequence, 0);
  EXPECT_EQ(server_.Session(slot).reader.connection_id, first_session + 1);
  EXPECT_EQ(server_.Session(slot).reader.Buffer().UnreadCount(), 0);
  d->SendAll(io_, Framed("tickora.bcast.", "1"));
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 2; }));
  EXPECT_EQ(got_[1].session, first_session + 1);
}

// Garbage, a frame announced as 2 GiB, a client cut off in the middle of a
// frame and one that never says anything: the well-behaved client is served
// throughout and every slot is freed when its client goes.
TEST_F(ClientPathTest, BadClientsDoNotDisturbTheOthers) {
  int good_slot = 0, idle_slot = 0, noise_slot = 0, huge_slot = 0, cut_slot = 0;
  auto good = Connect(&good_slot);
  auto idle = Connect(&idle_slot);
  auto noise = Connect(&noise_slot);
  auto huge = Connect(&huge_slot);
  auto cut = Connect(&cut_slot);

  std::mt19937 rng(11);
  std::string garbage(300000, 0);
  for (char& b : garbage) b = static_cast<char>(rng());
  for (size_t at = 1000; at < garbage.size(); at += 70000) garbage.replace(at, kMarker.size(), kMarker);
  noise->SendAll(io_, garbage);

  RawFrame announced = NamedFrame("big.", "");
  announced.data_length = 0x7fffffff;
  Bytes head = announced.Encode();
  head.resize(head.size() - 6);
  huge->SendAll(io_, Text(head));
  const std::string filler(1 << 20, 'f');
  for (int i = 0; i < 20; ++i) {
    huge->SendAll(io_, filler);
    if (i == 10) good->SendAll(io_, Framed("client.info.", "still served"));
  }

  cut->SendAll(io_, Framed("client.info.", std::string(5000, 'c')).substr(0, 2500));
  RunFor(io_, 20ms);
  cut->Abort();

  ASSERT_TRUE(RunUntil(io_, [&] {
    good->Drain();
    return Echoes(*good).size() == 1;
  }));
  EXPECT_EQ(Text(Echoes(*good)[0].data), "still served");
  ASSERT_TRUE(RunUntil(io_, [&] { return !server_.Connected(cut_slot); }));
  EXPECT_EQ(server_.Session(cut_slot).reader.Buffer().UnreadCount(), 0);
  EXPECT_LE(server_.Session(huge_slot).reader.Buffer().Capacity(), TClientSession::kReaderLimit);

  // The client that announced the huge frame is heard again once it sends sense.
  huge->SendAll(io_, kMarker + Framed("client.info.", "recovered"));
  ASSERT_TRUE(RunUntil(io_, [&] { return got_.size() == 2; }));
  EXPECT_EQ(got_[1].body, "recovered");
  for (const Got& g : got_) EXPECT_NE(g.session, server_.Connection(noise_slot).session);
  EXPECT_TRUE(server_.Connected(idle_slot));
  EXPECT_TRUE(server_.Connected(noise_slot));

  for (auto* c : {&good, &idle, &noise, &huge}) (*c)->Close();
  ASSERT_TRUE(RunUntil(io_, [&] {
    for (int s = 1; s <= TFormTCPServer::kSlots; ++s)
      if (server_.Connected(s)) return false;
    return true;
  }));
  server_.FlushAll();
  EXPECT_EQ(server_.CUsers(), 0);
}

}  // namespace
