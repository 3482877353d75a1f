/*
 * Tests TOutputQueue, which keeps the bytes a socket did not take and hands them to a write
 * callback ahead of any newer bytes. A table drives Take through a ScriptedSocket that accepts a
 * fixed count per write, then checks what reached the wire, what stays queued and in what order,
 * and the written and refused totals; rows with cap 0 refuse nothing. A second table does the same
 * for Send. A last test runs the queue against a real non-blocking loopback socket whose peer
 * starts reading only after the kernel buffer has filled.
 */
#include "net/OutputQueue.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <string>
#include <vector>

#include "Loopback.h"

namespace {

struct QueueCase {
  const char* name;
  int64_t cap;
  std::vector<std::string> offers;
  size_t limit;
  std::string more;
  size_t accepts;  // what the socket takes of one write; 0 would block
  // expected
  size_t offered;
  std::string wire;  // what reached the socket
  std::string left;  // what stays queued, in order
  // Refused bytes, turned away by the cap one whole offer at a time: with cap 5, "abc" and "gh"
  // fit and "def" adds 3.
  int64_t refused;
};

// A socket that takes at most `accepts` bytes of each write.
struct ScriptedSocket {
  size_t accepts;
  std::string wire;
  // Joins the queued bytes and the caller's extra bytes into one write, so a cut can fall inside
  // either part. An accept count of zero reports would_block and takes nothing.
  size_t Write(std::span<const uint8_t> bytes, std::span<const uint8_t> more, boost::system::error_code& ec) {
    std::string offered(bytes.begin(), bytes.end());
    offered.append(more.begin(), more.end());
    if (accepts == 0) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    const size_t n = std::min(accepts, offered.size());
    wire += offered.substr(0, n);
    return n;
  }
};

class OutputQueueTable : public testing::TestWithParam<QueueCase> {};

TEST_P(OutputQueueTable, TakesInOrderAndKeepsTheRest) {
  const QueueCase& c = GetParam();
  TOutputQueue queue(c.cap, 16);
  for (const std::string& o : c.offers) queue.Offer(Span(o));
  ScriptedSocket socket{c.accepts, {}};
  const TOutputQueue::Taken t = queue.Take(
      [&](std::span<const uint8_t> b, std::span<const uint8_t> m, boost::system::error_code& ec) {
        return socket.Write(b, m, ec);
      },
      c.limit, Span(c.more));
  // offered is what one write put before the socket: the queued bytes up to limit, then more only
  // if the whole queue fitted and the cap accepted it. For example, LimitCutsQueueMoreQueuedBehind
  // offers "abcd" and leaves "efXY" queued.
  EXPECT_EQ(t.offered, c.offered);
  EXPECT_EQ(t.taken, c.wire.size());
  EXPECT_EQ(socket.wire, c.wire);
  const std::span<const uint8_t> held = queue.Peek();
  EXPECT_EQ(std::string(held.begin(), held.end()), c.left);
  EXPECT_EQ(queue.Queued(), static_cast<int64_t>(c.left.size()));
  EXPECT_EQ(queue.Written(), static_cast<int64_t>(c.wire.size()));
  EXPECT_EQ(queue.Refused(), c.refused);
  EXPECT_EQ(t.error.failed(), c.accepts == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputQueueTable,
    testing::Values(
        QueueCase{"EmptyQueueMoreGoesWhole", 0, {}, 100, "MSG[m]", 100, 6, "MSG[m]", "", 0},
        QueueCase{"EmptyQueueSocketTakesPartOfMore", 0, {}, 100, "HELLO", 2, 5, "HE", "LLO", 0},
        QueueCase{"QueuedBytesGoBeforeMore", 0, {"abc", "def"}, 100, "XY", 100, 8, "abcdefXY", "", 0},
        QueueCase{"PartOfQueueTakenMoreWaitsBehind", 0, {"abc"}, 100, "XY", 2, 5, "ab", "cXY", 0},
        QueueCase{"PartOfMoreTakenRestWaits", 0, {"abc"}, 100, "WXYZ", 5, 7, "abcWX", "YZ", 0},
        QueueCase{"LimitCutsQueueMoreQueuedBehind", 0, {"abcdef"}, 4, "XY", 100, 4, "abcd", "efXY", 0},
        QueueCase{"WouldBlockKeepsAll", 0, {"abc"}, 100, "XY", 0, 5, "", "abcXY", 0},
        QueueCase{"CapRefusesWholeOffer", 5, {"abc", "def", "gh"}, 100, "", 0, 5, "", "abcgh", 3},
        QueueCase{"CapRefusesMoreNeverWritten", 4, {"abc"}, 100, "XY", 100, 3, "abc", "", 2},
        QueueCase{"CapRefusesMoreBehindCutQueue", 4, {"abcd"}, 2, "XY", 100, 2, "ab", "cd", 2},
        QueueCase{"NothingQueuedNothingOffered", 0, {}, 100, "", 100, 0, "", "", 0}),
    [](const testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// An Offer with a second span takes both parts or neither. "abc[m" fills 5 of the cap of 6, so
// "d[m" would need 8 and is refused whole, counting 3 refused bytes and one refused offer. Reset
// clears the queue and the counters, after which the same offer fits.
TEST(OutputQueue, OfferWithMoreIsAllOrNothing) {
  TOutputQueue queue(6);
  EXPECT_TRUE(queue.Offer(Span("abc"), Span("[m")));
  EXPECT_FALSE(queue.Offer(Span("d"), Span("[m")));
  EXPECT_EQ(queue.Queued(), 5);
  EXPECT_EQ(queue.Refused(), 3);
  EXPECT_EQ(queue.RefusedOffers(), 1);
  queue.Reset(16);
  EXPECT_EQ(queue.Queued(), 0);
  EXPECT_EQ(queue.Refused(), 0);
  EXPECT_TRUE(queue.Offer(Span("d"), Span("[m")));
}

struct SendCase {
  const char* name;
  std::string queued;
  std::string bytes, more;
  size_t accepts;
  // expected
  std::string wire, left;
};

class OutputQueueSend : public testing::TestWithParam<SendCase> {};

// Send writes the caller's bytes directly only when nothing is queued. In QueuedBytesFirst the new
// bytes go behind "old" and nothing is written in this call, which keeps the byte order.
TEST_P(OutputQueueSend, WritesFromTheCallerOnlyWhenNothingWaits) {
  const SendCase& c = GetParam();
  TOutputQueue queue(0, 16);
  queue.Offer(Span(c.queued));
  ScriptedSocket socket{c.accepts, {}};
  const TOutputQueue::Taken t = queue.Send(
      [&](std::span<const uint8_t> b, std::span<const uint8_t> m, boost::system::error_code& ec) {
        return socket.Write(b, m, ec);
      },
      Span(c.bytes), Span(c.more));
  EXPECT_EQ(socket.wire, c.wire);
  EXPECT_EQ(t.taken, c.wire.size());
  const std::span<const uint8_t> held = queue.Peek();
  EXPECT_EQ(std::string(held.begin(), held.end()), c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputQueueSend,
    testing::Values(SendCase{"AllTaken", "", "frame", "[m]", 100, "frame[m]", ""},
                    SendCase{"CutInsideBytes", "", "frame", "[m]", 3, "fra", "me[m]"},
                    SendCase{"CutInsideMore", "", "frame", "[m]", 6, "frame[", "m]"},
                    SendCase{"WouldBlock", "", "frame", "[m]", 0, "", "frame[m]"},
                    SendCase{"QueuedBytesFirst", "old", "frame", "[m]", 100, "", "oldframe[m]"}),
    [](const testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

// A peer that never reads: the queue keeps every byte the kernel refused and
// hands them over in order once the peer reads.
TEST(OutputQueue, RealSocketGetsEveryByteInOrder) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket writer(io), reader(io);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  writer.non_blocking(true);

  std::string sent;
  TOutputQueue queue;
  // Offers 4099-byte messages until a non-blocking write leaves something queued, which shows the
  // kernel buffers are full; the limit of 4096 rounds ends the loop if they never fill.
  for (int i = 0; queue.Queued() == 0 && i < 4096; ++i) {
    const std::string message(4096, static_cast<char>('a' + i % 26));
    sent += message + "[m]";
    queue.Take(WriteSomeTo(writer), 131072, Span(message + "[m]"));
  }
  ASSERT_GT(queue.Queued(), 0) << "the kernel never filled";

  std::string got(sent.size(), '\0');
  size_t have = 0;
  // Alternates draining the queue into the writer with reading from the peer, so the kernel keeps
  // making room. would_block from the writer is expected while the peer lags; any other error
  // fails the test.
  while (have < sent.size()) {
    const TOutputQueue::Taken t = queue.Take(WriteSomeTo(writer), 131072);
    if (t.error && t.error != asio::error::would_block) FAIL() << t.error.message();
    boost::system::error_code ec;
    have += reader.read_some(asio::buffer(got.data() + have, got.size() - have), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The bytes arrive exactly in the order they were sent, although some went straight to the
  // socket and some first waited in the queue.
  EXPECT_EQ(got, sent);
  EXPECT_EQ(queue.Written(), static_cast<int64_t>(sent.size()));
  EXPECT_TRUE(queue.Empty());
}

}  // namespace
