#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Loopback.h"
#include "net/TCPServer.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

namespace {

using namespace std::chrono_literals;

const std::string kMarker = "[-=**=-]";

bool LogHas(TFrameMemo& log, const std::string& text) {
  return std::any_of(log.Lines().begin(), log.Lines().end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  return lines;
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t at; (at = line.find(',', start)) != std::string::npos; start = at + 1)
    fields.push_back(line.substr(start, at - start));
  fields.push_back(line.substr(start));
  return fields;
}

class TCPServerTest : public ::testing::Test {
 protected:
  // 09:15:02.417: 33302417 ms after midnight.
  static constexpr int32_t kMsAtStart = 33302417;

  void SetUp() override {
    clock_.Freeze(EncodeDateTime(2024, 3, 5, 9, 15, 2, 417));
    InstallClock(&clock_);
  }
  void TearDown() override {
    server_.reset();
    InstallClock(nullptr);
  }

  void StartServer(bool marker_mode = true) {
    server_ = std::make_unique<TFormTCPServer>(io_);
    server_->SetBindAddress("127.0.0.1");
    server_->SetServerName("IPSrvTest", 0);
    server_->SetMarkerMode(marker_mode);
    server_->OnConnection.Set([this](const TConnectionRecord& r, bool up) { events_.push_back({r.slot, up}); });
    ASSERT_TRUE(server_->Start());
    port_ = server_->BoundPort();
    ASSERT_GT(port_, 0);
  }

  int ConnectedCount() const {
    int n = 0;
    for (int slot = 1; slot <= TFormTCPServer::kSlots; ++slot) n += server_->Connected(slot);
    return n;
  }

  // A client the server has placed in a slot; returns the slot too.
  std::unique_ptr<TestClient> Connect(int* slot = nullptr, int receive_buffer = 0) {
    const int before = ConnectedCount();
    auto c = std::make_unique<TestClient>(port_, receive_buffer);
    EXPECT_TRUE(RunUntil(io_, [&] { return ConnectedCount() == before + 1; }));
    if (slot) *slot = SlotOf(*c);
    return c;
  }

  int SlotOf(const TestClient& c) const {
    for (int slot = 1; slot <= TFormTCPServer::kSlots; ++slot)
      if (server_->Connected(slot) && server_->RemotePort(slot) == c.LocalPort()) return slot;
    return 0;
  }

  // A client that is refused: the server counts it and the client sees the close.
  void ExpectRefused() {
    const int64_t refused = server_->Refused();
    TestClient c(port_);
    EXPECT_TRUE(RunUntil(io_, [&] {
      c.Drain();
      return server_->Refused() == refused + 1 && c.Closed();
    }));
    EXPECT_TRUE(LogHas(server_->Log(), "Connection refused"));
  }

  void Disconnect(std::unique_ptr<TestClient>& c, int slot) {
    c->Close();
    EXPECT_TRUE(RunUntil(io_, [&] { return !server_->Connected(slot); }));
  }

  struct Event {
    int slot;
    bool up;
  };
  TempDataRoot root_;
  ShiftedClock clock_;
  boost::asio::io_context io_;
  std::unique_ptr<TFormTCPServer> server_;
  std::vector<Event> events_;
  int port_ = 0;
};

TEST_F(TCPServerTest, TwoHundredFiftySlotsThenRefusedUntilOneIsFree) {
  StartServer();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 1; i <= TFormTCPServer::kSlots; ++i) {
    int slot = 0;
    clients.push_back(Connect(&slot));
    ASSERT_EQ(slot, i) << "the lowest free slot is used";
  }
  EXPECT_EQ(server_->MUsers(), 250);
  // Session numbers run on from the milliseconds since midnight.
  EXPECT_EQ(server_->Connection(1).session, kMsAtStart + 1);
  EXPECT_EQ(server_->Connection(250).session, kMsAtStart + 250);
  EXPECT_EQ(server_->Connection(250).address, "scast." + std::to_string(kMsAtStart + 250));
  EXPECT_EQ(server_->Connection(3).remote_ip, "127.0.0.1");

  ExpectRefused();

  // A client leaving a low slot opens it to the next one at once, though
  // slot 250 was used and "Check Max" has not run.
  Disconnect(clients[6], 7);
  int slot = 0;
  auto again = Connect(&slot);
  EXPECT_EQ(slot, 7);
  EXPECT_EQ(server_->MUsers(), 250);
  ExpectRefused();

  // "Check Max" still lowers MUsers to the highest slot in use.
  Disconnect(clients[249], 250);
  server_->CheckMax();
  EXPECT_EQ(server_->MUsers(), 249);
  EXPECT_TRUE(LogHas(server_->Log(), "old 250 new 249"));
  auto last = Connect(&slot);
  EXPECT_EQ(slot, 250);
  EXPECT_EQ(server_->MUsers(), 250);
  ExpectRefused();

  // The others were served all along.
  server_->QueueStream(100, Span("still here"));
  EXPECT_TRUE(RunUntil(io_, [&] {
    clients[99]->Drain();
    return clients[99]->Received() == "still here" + kMarker;
  }));
  EXPECT_EQ(server_->Refused(), 3);
}

TEST_F(TCPServerTest, AcceptSwitchOffRefusesNewClients) {
  StartServer();
  ASSERT_TRUE(server_->SetSwitch("Accept new Connections", false));
  ExpectRefused();
  server_->SetSwitch("Accept new Connections", true);
  int slot = 0;
  auto c = Connect(&slot);
  EXPECT_EQ(slot, 1);
}

TEST_F(TCPServerTest, MarkerModeEndsEveryMessageAndSplitsWhatArrives) {
  StartServer(/*marker_mode=*/true);
  std::vector<std::string> pieces;
  server_->OnData.Set([&](TClientSession&, std::span<const uint8_t> p) { pieces.emplace_back(p.begin(), p.end()); });
  int slot = 0;
  auto c = Connect(&slot);

  server_->QueueStream(slot, Span("first frame"));
  server_->QueueStream(slot, Span("second"));
  const std::string expected = "first frame" + kMarker + "second" + kMarker;
  EXPECT_TRUE(RunUntil(io_, [&] {
    c->Drain();
    return c->Received().size() >= expected.size();
  }));
  EXPECT_EQ(c->Received(), expected);

  // Two messages in one write, then one whose marker comes in two writes.
  c->SendAll(io_, "abc" + kMarker + "de" + kMarker + "xy[-=*");
  EXPECT_TRUE(RunUntil(io_, [&] { return pieces.size() == 2; }));
  RunFor(io_, 20ms);
  EXPECT_EQ(pieces.size(), 2u) << "the held-back marker start is not a message";
  c->SendAll(io_, "*=-]");
  EXPECT_TRUE(RunUntil(io_, [&] { return pieces.size() == 3; }));
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "de", "xy"}));
  EXPECT_EQ(server_->Connection(slot).bytes_in, 7);
  EXPECT_EQ(server_->Connection(slot).msgs_in, 3);

  // Bytes still waiting for a marker when the client goes are counted and told.
  c->SendAll(io_, "no end!");
  RunFor(io_, 20ms);
  Disconnect(c, slot);
  EXPECT_EQ(pieces.size(), 3u);
  EXPECT_EQ(server_->UnframedBytes(), 7);
  EXPECT_TRUE(LogHas(server_->Log(), "7 bytes without a frame end dropped at disconnect"));
}

TEST_F(TCPServerTest, WithoutMarkerModeBytesPassAsTheyCome) {
  StartServer(/*marker_mode=*/false);
  std::string got;
  server_->OnData.Set([&](TClientSession&, std::span<const uint8_t> p) { got.append(p.begin(), p.end()); });
  int slot = 0;
  auto c = Connect(&slot);
  c->SendAll(io_, "raw" + kMarker + "bytes");
  EXPECT_TRUE(RunUntil(io_, [&] { return got.size() == 16; }));
  EXPECT_EQ(got, "raw" + kMarker + "bytes");
  server_->QueueStream(slot, Span("out"));
  EXPECT_TRUE(RunUntil(io_, [&] {
    c->Drain();
    return c->Received() == "out";
  }));
}

// A queued message goes to the socket in chunks of 131072; what the socket
// does not take stays at the front of the buffer. A message for a client with
// nothing queued goes out with its marker in one write.
TEST_F(TCPServerTest, ChunksAndPartialSendsThroughTheSendSeam) {
  StartServer();
  struct Case {
    const char* what;
    int32_t queued;
    bool whole_message;  // QueueStream, else QueueData with flush
    // bytes taken of each offer (-1: would block, -2: connection reset)
    std::vector<int32_t> takes;
    std::vector<int32_t> offers;
    int32_t left;
    int32_t block_rise;
    bool ready;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"socket takes everything", 300000, false, {131072, 131072, 37856}, {131072, 131072, 37856}, 0, 0, true,
       "Sent 37856"},
      {"socket takes part of a chunk", 131072, false, {100000}, {131072}, 31072, 2, false,
       "To send 131072 sent 100000 Buffer 31072"},
      {"socket would block", 1000, false, {-1}, {1000}, 1000, 1, false, "To send 1000 sent 0 Buffer 1000"},
      {"peer reset", 500, false, {-2}, {500}, 500, 1, false, "Connection reset"},
      {"message and marker in one write", 1000, true, {1008}, {1008}, 0, 0, true, "Sent 1008"},
      {"socket stops inside the marker", 1000, true, {1004}, {1008}, 4, 2, false, "To send 1008 sent 1004 Buffer 4"},
      {"message over one chunk is queued", 131072, true, {131072, 8}, {131072, 8}, 0, 0, true, "Sent 8"},
  };
  server_->SetShowOut(true);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int slot = 0;
    auto c = Connect(&slot);
    std::vector<int32_t> offers;
    size_t turn = 0;
    server_->SetSendFunction([&](int, std::span<const uint8_t> bytes, std::span<const uint8_t> more,
                                 boost::system::error_code& ec) -> size_t {
      const int32_t offered = static_cast<int32_t>(bytes.size() + more.size());
      offers.push_back(offered);
      const int32_t take = turn < k.takes.size() ? k.takes[turn++] : offered;
      if (take == -1) ec = boost::asio::error::would_block;
      if (take == -2) ec = boost::asio::error::connection_reset;
      return take < 0 ? 0 : static_cast<size_t>(take);
    });
    const int32_t blocks = server_->Connection(slot).block_count;
    const std::string data(static_cast<size_t>(k.queued), 'q');
    if (k.whole_message) server_->QueueStream(slot, Span(data));
    else server_->QueueData(slot, Span(data), true);
    EXPECT_EQ(offers, k.offers);
    EXPECT_EQ(server_->OutputBytes(slot), k.left);
    EXPECT_EQ(server_->Connection(slot).block_count - blocks, k.block_rise);
    EXPECT_EQ(server_->ReadyToSend(slot), k.ready);
    EXPECT_TRUE(LogHas(server_->Log(), k.log_line)) << k.log_line;
    server_->SetSendFunction(nullptr);
    if (k.takes.back() == -2) {
      // The dead connection is let go on the next turn of the loop.
      EXPECT_TRUE(RunUntil(io_, [&] { return !server_->Connected(slot); }));
      continue;
    }
    if (!k.ready) {
      // The real socket is writable, so the writability wait reports it.
      EXPECT_TRUE(RunUntil(io_, [&] { return server_->ReadyToSend(slot); }));
      EXPECT_TRUE(LogHas(server_->Log(), "Ready"));
    }
    // What was left is exactly the tail the socket did not take.
    server_->FlushConnection(slot);
    EXPECT_TRUE(RunUntil(io_, [&] {
      c->Drain();
      return c->Received().size() >= static_cast<size_t>(k.left);
    }));
    const std::string sent = k.whole_message ? data + kMarker : data;
    EXPECT_TRUE(c->Received() == sent.substr(sent.size() - static_cast<size_t>(k.left)));
    Disconnect(c, slot);
  }
}

TEST_F(TCPServerTest, ASlowReaderFallsBehindAloneAndLaterGetsEveryByteInOrder) {
  StartServer();
  int slow_slot = 0, fast_slot = 0;
  auto slow = Connect(&slow_slot, /*receive_buffer=*/4096);
  auto fast = Connect(&fast_slot);

  auto message = [](int k) {
    std::string m(65536, static_cast<char>('a' + k % 26));
    std::string head = "message " + std::to_string(k) + ";";
    m.replace(0, head.size(), head);
    return m;
  };
  std::string expected;
  const int kMessages = 250;  // ~16 MB, far beyond both socket buffers
  for (int k = 0; k < kMessages; ++k) {
    const std::string m = message(k);
    expected += m + kMarker;
    server_->QueueStream(slow_slot, Span(m));
    server_->QueueStream(fast_slot, Span(m));
    fast->Drain();
    io_.poll();
  }
  EXPECT_TRUE(RunUntil(io_, [&] {
    fast->Drain();
    return fast->Received().size() >= expected.size();
  }));
  EXPECT_TRUE(fast->Received() == expected);

  EXPECT_GT(server_->OutputBytes(slow_slot), 4 * 1024 * 1024);
  EXPECT_FALSE(server_->ReadyToSend(slow_slot));
  EXPECT_GT(server_->Connection(slow_slot).block_count, 0);
  EXPECT_TRUE(server_->Connected(slow_slot));

  // Reading again: each flush (the timer, or the next message) sends more.
  EXPECT_TRUE(RunUntil(io_, [&] {
    slow->Drain();
    server_->FlushAll();
    return slow->Received().size() >= expected.size();
  }));
  EXPECT_TRUE(slow->Received() == expected);
  EXPECT_EQ(server_->OutputBytes(slow_slot), 0);
  EXPECT_TRUE(server_->ReadyToSend(slow_slot));
  EXPECT_EQ(server_->CUsers(), 2);
  EXPECT_GE(server_->TotalBytesSent(), 2.0 * static_cast<double>(expected.size()));
}

TEST_F(TCPServerTest, StatisticsLinesCarryTheTwelveValuesOfTheSlot) {
  StartServer();
  server_->StatsFile().save = true;
  server_->OnData.Set([](TClientSession&, std::span<const uint8_t>) {});
  int slot = 0;
  auto c = Connect(&slot);
  c->SendAll(io_, "hello" + kMarker);
  EXPECT_TRUE(RunUntil(io_, [&] { return server_->Connection(slot).msgs_in == 1; }));
  server_->QueueStream(slot, Span(std::string(100, 'z')));
  auto second = Connect();
  server_->ListUsers();
  const auto& lines = server_->Log().Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], StatsHeader());
  EXPECT_EQ(lines[1], StatsLine(server_->Connection(1)));
  Disconnect(c, slot);

  const std::string file = server_->StatsFile().FileNameField();
  EXPECT_EQ(file, "\\zelvane\\Tickora\\Logs240305.0915.csv");
  const std::vector<std::string> rows = SplitLines(ReadFileText(MapPath(file)));
  ASSERT_EQ(rows.size(), 3u);
  const std::string session = std::to_string(kMsAtStart + 1);
  const std::string head = "IPSrvTest," + std::to_string(port_) + ",09:15:02,";
  EXPECT_EQ(rows[0], head + "Connected," + session + ", 1, scast." + session + ", 127.0.0.1, 1, 09:15:02, 0, 0, 0, 0, 0, 0");
  EXPECT_EQ(rows[1].substr(0, head.size() + 9), head + "Connected");
  // Messages in 1, out 2 (frame and marker), bytes in 5, out 108, one flush.
  EXPECT_EQ(rows[2],
            head + "Disconnected," + session + ", 1, scast." + session + ", 127.0.0.1, 0, 09:15:02, 1, 2, 5, 108, 1, 0");
  EXPECT_EQ(SplitFields(rows[2]).size(), 4u + 12u);
  // The slot's record is reset once the line is written.
  EXPECT_EQ(server_->Connection(slot).session, 0);
  EXPECT_EQ(server_->Connection(slot).bytes_out, 0);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_FALSE(events_.back().up);
}

TEST_F(TCPServerTest, PortComesFromTheSettingAndEphemeralPortsReportTheRealOne) {
  WriteSettingInteger("IPSrvTestServerPort", 0);
  StartServer();
  EXPECT_EQ(server_->Port(), 0);
  EXPECT_NE(server_->BoundPort(), 0);
  EXPECT_EQ(server_->Title(), "IPSrvTest started on " + std::to_string(port_));
  EXPECT_FALSE(server_->SetField("Port", std::to_string(FreeTcpPort()))) << "locked while listening";
  EXPECT_EQ(server_->RunCommand("Start Server", true), Component::CommandResult::Disabled);

  // A second server cannot take the same port; it says so and stays stopped.
  TFormTCPServer other(io_);
  other.SetBindAddress("127.0.0.1");
  other.SetServerName("Other", port_);
  EXPECT_EQ(other.Port(), port_);
  EXPECT_FALSE(other.Start());
  EXPECT_FALSE(other.Listening());
  EXPECT_TRUE(LogHas(other.Log(), "cannot listen on port"));

  int slot = 0;
  auto c = Connect(&slot);
  EXPECT_EQ(server_->RunCommand("Stop", true), Component::CommandResult::Done);
  EXPECT_FALSE(server_->Connected(slot));
  EXPECT_TRUE(RunUntil(io_, [&] {
    c->Drain();
    return c->Closed();
  }));
  EXPECT_TRUE(server_->SetField("Port", std::to_string(FreeTcpPort())));
  server_->SetPortFixed(true);
  EXPECT_FALSE(server_->SetField("Port", std::to_string(FreeTcpPort())));
  EXPECT_EQ(ReadSettingInteger("OtherServerPort", -1), -1) << "written only when listening starts";
}

// Connections that hold a slot without ever sending a whole frame (nothing
// at all, or bytes that never reach a marker) are closed after the
// setting's time and counted; a client that spoke stays.
TEST_F(TCPServerTest, ConnectionsWithoutAFirstFrameAreClosedAndCounted) {
  WriteSettingInteger("IPSrvTestFirstFrameSeconds", 1);
  StartServer();
  int speaker_slot = 0, mute_slot = 0, slow_slot = 0;
  auto speaker = Connect(&speaker_slot);
  auto mute = Connect(&mute_slot);
  auto slow = Connect(&slow_slot);
  speaker->SendAll(io_, "hello" + kMarker);
  slow->SendAll(io_, "hel");
  EXPECT_TRUE(RunUntil(io_, [&] {
    mute->Drain();
    slow->Drain();
    return mute->Closed() && slow->Closed();
  }));
  EXPECT_FALSE(server_->Connected(mute_slot));
  EXPECT_FALSE(server_->Connected(slow_slot));
  EXPECT_TRUE(server_->Connected(speaker_slot));
  EXPECT_EQ(server_->IdleClosed(), 2);
  EXPECT_TRUE(LogHas(server_->Log(), "no frame within 1 s of connecting"));
}

// A slot closed from inside a handler and taken by a client whose accept was
// already waiting: the old connection's cancelled read and writability wait
// then run after the new client is in the slot, and must not touch it.
TEST_F(TCPServerTest, AReusedSlotIgnoresTheOldConnectionsHandlers) {
  StartServer();
  int old_slot = 0, closer_slot = 0;
  auto old_client = Connect(&old_slot, /*receive_buffer=*/4096);
  auto closer = Connect(&closer_slot);
  for (int i = 0; i < 160; ++i) server_->QueueStream(old_slot, Span(std::string(65536, 'o')));
  ASSERT_FALSE(server_->ReadyToSend(old_slot)) << "a writability wait is pending";
  const int32_t old_session = server_->Connection(old_slot).session;
  server_->OnData.Set([&](TClientSession&, std::span<const uint8_t>) { server_->CloseConnection(old_slot); });

  // Both events are ready before the loop turns: the close runs first, the
  // accept next, the cancelled handlers last.
  closer->SendAll(io_, "close" + kMarker);
  std::unique_ptr<TestClient> new_client = std::make_unique<TestClient>(port_);
  ASSERT_TRUE(RunUntil(io_, [&] { return SlotOf(*new_client) != 0; }));
  ASSERT_EQ(SlotOf(*new_client), old_slot);
  RunFor(io_, 50ms);

  EXPECT_TRUE(server_->Connected(old_slot));
  EXPECT_TRUE(server_->ReadyToSend(old_slot));
  EXPECT_EQ(server_->Connection(old_slot).session, old_session + 2);
  EXPECT_EQ(server_->OutputBytes(old_slot), 0);
  server_->QueueStream(old_slot, Span("fresh"));
  EXPECT_TRUE(RunUntil(io_, [&] {
    new_client->Drain();
    return new_client->Received().size() >= 13;
  }));
  EXPECT_EQ(new_client->Received(), "fresh" + kMarker);
  ASSERT_EQ(events_.size(), 4u);  // up, up, down, up: no stray disconnect
  EXPECT_TRUE(events_[3].up);
  EXPECT_EQ(events_[3].slot, old_slot);
}

// ---------------------------------------------------------------- splitter

TEST(MarkerSplitter, CutsAtMarkersAcrossFeedsAndLimitsPieces) {
  struct Piece {
    std::string text;
    bool eol;
    bool operator==(const Piece&) const = default;
  };
  struct Case {
    const char* what;
    std::vector<std::string> feeds;
    std::vector<Piece> pieces;
  };
  const std::string big(65536 * 2 + 10, 'b');
  const std::vector<Case> cases = {
      {"one message", {"ab[-=**=-]"}, {{"ab", true}}},
      {"marker split over three feeds", {"ab[-", "=**", "=-]cd"}, {{"ab", true}}},
      {"empty messages give no piece", {"[-=**=-][-=**=-]x[-=**=-]"}, {{"x", true}}},
      {"a false start is data", {"a[-=*", "x[-=**=-]"}, {{"a[-=*x", true}}},
      {"long piece in parts", {big + "[-=**=-]"},
       {{std::string(65536, 'b'), false}, {std::string(65536, 'b'), false}, {std::string(10, 'b'), true}}},
      {"long run without marker", {big}, {{std::string(65536, 'b'), false}, {std::string(65536, 'b'), false}}},
      {"exactly the limit waits for its marker", {std::string(65536, 'e'), "[-=**=-]"},
       {{std::string(65536, 'e'), true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMarkerSplitter s("[-=**=-]");
    std::vector<Piece> got;
    for (const std::string& f : c.feeds)
      ASSERT_TRUE(s.Feed(Span(f), [&](std::span<const uint8_t> p, bool eol) {
        got.push_back({std::string(p.begin(), p.end()), eol});
        return true;
      }));
    EXPECT_EQ(got, c.pieces);
    EXPECT_LE(s.Held(), 65536u + 7u);
  }
}

// Frames as a client writes them: "#", "Z", name length, complemented name,
// data length, "R", data, "$", SeqNo, 0x40.
std::string Frame(const std::string& name, const std::string& body) {
  std::string f = "#Z";
  f.push_back(static_cast<char>(name.size()));
  for (char c : name) f.push_back(static_cast<char>(~c));
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(body.size() >> (8 * i)));
  f += "R" + body + "$";
  f += std::string("\x07\0\0\0", 4) + "@";
  return f;
}

// A marker is only taken out where a frame may start; inside a frame that
// declares its length it is data.
TEST(MarkerSplitter, MarkersInsideAFrameAreData) {
  const std::string info = Frame("client.info.", "me [-=**=-] you");
  const std::string sub = Frame("protocol.subscribe.add.", "bcast.ticks.");
  // A header announcing more than the readers take is garbage at its "#".
  std::string huge = "#Z\x01" + std::string(1, static_cast<char>(~'x')) + std::string("\x00\xe1\xf5\x05", 4) + "R";
  struct Case {
    const char* what;
    std::vector<std::string> feeds;
    std::vector<std::string> pieces;  // all with the end-of-line flag
  };
  const std::vector<Case> cases = {
      {"marker in a body, then the next frame", {info + kMarker + sub + kMarker}, {info, sub}},
      {"the frame arrives byte by byte", {}, {info, sub}},
      {"marker in the name", {Frame("a[-=**=-]b.", "x") + kMarker}, {Frame("a[-=**=-]b.", "x")}},
      {"a body that starts with a marker", {Frame("n.", "[-=**=-]x") + kMarker}, {Frame("n.", "[-=**=-]x")}},
      {"garbage with markers between frames", {"zz" + kMarker + "q" + kMarker + info + kMarker},
       {"zz", "q", info}},
      {"a marker right where a frame ends", {info + kMarker + kMarker + sub + kMarker}, {info, sub}},
      {"an oversized header is hunted through", {huge + kMarker + sub + kMarker}, {huge, sub}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> feeds = c.feeds;
    if (feeds.empty())
      for (char ch : info + kMarker + sub + kMarker) feeds.push_back(std::string(1, ch));
    TMarkerSplitter s(kMarker);
    std::vector<std::string> got;
    for (const std::string& f : feeds)
      ASSERT_TRUE(s.Feed(Span(f), [&](std::span<const uint8_t> p, bool eol) {
        EXPECT_TRUE(eol);
        got.emplace_back(p.begin(), p.end());
        return true;
      }));
    EXPECT_EQ(got, c.pieces);
    EXPECT_EQ(s.Held(), 0u);
  }
}

TEST(MarkerSplitter, StopsWhenTheReceiverGoesAway) {
  TMarkerSplitter s("[-=**=-]");
  int calls = 0;
  EXPECT_FALSE(s.Feed(Span("a[-=**=-]b[-=**=-]"), [&](std::span<const uint8_t>, bool) { return ++calls > 1; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
