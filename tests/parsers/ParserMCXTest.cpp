// The MCX parser on hand-built packets: market by price decoded field by
// field, the packet and message framing, and streams that do not inflate.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "parsers/MCXExchFeedParserV2.h"
#include "parsers/McxFixtures.h"
#include "parsers/UsableText.h"
#include "store/TickTesting.h"

namespace {

// Gives each case a fresh parser, its clock frozen at 2024-05-17 10:00:00, and turns every market
// picture and open-interest callback into one text line, so a test can compare a feed's whole
// output, in order, with one vector.
struct McxRun {
  FrozenClock clock{EncodeDateTime(2024, 5, 17, 10, 0, 0)};
  TFormParserMCXExchFeed p;
  std::vector<std::string> events;
  McxRun() {
    p.OnMarketPicture.Set([this](const TIMLUsableMarketPicture& m) { events.push_back(PictureLine(m, true)); });
    p.OnOpenInterest.Set([this](int32_t token, int32_t oi, TDateTime t) {
      events.push_back(fmt::format("OI {} {} {}", token, oi, FormatDateTime("yyyy-mm-dd hh:nn:ss", t)));
    });
  }
  // The whole vector goes in as one block, stamped with the frozen time.
  void Feed(const std::vector<uint8_t>& block) {
    p.ProcessBlock("UDP", 1, Now(), block.data(), static_cast<int32_t>(block.size()));
  }
  // Matches a substring anywhere in any log line, so a test names only the part of a line it cares
  // about.
  bool Logged(const std::string& text) {
    for (const std::string& line : p.Log().Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

// 2024-05-17 10:00:00 as seconds since 1970 on the exchange's clock.
constexpr int32_t kTenOClock = 1715940000;

// Prices are whole hundredths: last 7150050 is expected as lr71500.50 and close 7100000 as
// pc71000.00. Bids step down and offers step up by 100, one unit, per level, and seconds five past
// kTenOClock print as 10:00:05.
mcxfix::Mbp Gold() {
  mcxfix::Mbp m;
  m.token = 220001;
  m.total_qty = 1234;
  m.last = 7150050;
  m.carried = 7;
  m.seconds = kTenOClock + 5;
  m.avg = 7148000;
  for (int l = 0; l < 5; ++l) {
    m.bid_qty[l] = 10 + l;
    m.bid[l] = 7150000 - 100 * l;
    m.offer_qty[l] = 20 + l;
    m.offer[l] = 7150100 + 100 * l;
  }
  // In kGold these print as tb5000 and ts6000, and turnover 123456789.0 prints as to12345678900.
  m.total_buy = 5000.4;
  m.total_sell = 6000.5;
  m.close = 7100000;
  m.open = 7120000;
  m.high = 7160000;
  m.low = 7110000;
  m.oi = 8800;
  m.trades = 456;
  m.turnover = 123456789.0;
  return m;
}

const char* kGold =
    "M0M 220001 2024-05-17 10:00:05 pc71000.00 op71200.00 hi71600.00 lo71100.00 lr71500.50 cq7 tq1234 "
    "to12345678900 n456 av71480.00 tb5000 ts6000 ll0.00 ul0.00 f0 1:10@71500.00/20@71501.00 2:11@71499.00/21@71502.00 "
    "3:12@71498.00/22@71503.00 4:13@71497.00/23@71504.00 5:14@71496.00/24@71505.00";

}  // namespace

TEST(ParserMCX, DecodesMarketByPrice) {
  mcxfix::Mbp index;
  index.token = 99;
  index.kind = 'I';
  index.seconds = kTenOClock;
  index.trades = 5;
  // Negative high and low are expected as hi0.00 and lo0.00, and total_buy -2.5 as tb-2. The line
  // shows n300, the 300 seconds from 09:55:00 to 10:00:00, in place of trades 5.
  index.high = -1;
  index.low = -2;
  index.total_buy = -2.5;
  // Only the token is set, so the time stays 0 and prints as the 1970 epoch.
  mcxfix::Mbp epoch;
  epoch.token = 5;
  // Each case pairs a block with the exact events it must produce. The padded case also checks
  // that the message after a longer body is still found, and the last case accepts a length text
  // of 0243 followed by a NUL.
  const struct {
    const char* name;
    std::vector<uint8_t> block;
    std::vector<std::string> events;
  } cases[] = {
      {"a contract", mcxfix::Packet(mcxfix::Message(31038, mcxfix::MbpBody(Gold()))),
       {kGold, "OI 220001 8800 2024-05-17 10:00:05"}},
      {"an index stamped 10:00:00 counts the seconds since 09:55:00",
       mcxfix::Packet(mcxfix::Message(31038, mcxfix::MbpBody(index))),
       {"M0M 99 2024-05-17 10:00:00 pc0.00 op0.00 hi0.00 lo0.00 lr0.00 cq0 tq0 to0 n300 av0.00 tb-2 ts0 ll0.00 ul0.00 f0",
        "OI 99 0 2024-05-17 10:00:00"}},
      {"time 0 is 1970-01-01", mcxfix::Packet(mcxfix::Message(31038, mcxfix::MbpBody(epoch))),
       {"M0M 5 1970-01-01 00:00:00 pc0.00 op0.00 hi0.00 lo0.00 lr0.00 cq0 tq0 to0 n0 av0.00 tb0 ts0 ll0.00 ul0.00 f0",
        "OI 5 0 1970-01-01 00:00:00"}},
      {"a longer body is read to its 227 bytes",
       mcxfix::Packet(Concat({mcxfix::Message(31038, mcxfix::MbpBody(Gold(), 13)), mcxfix::Message(31038, mcxfix::MbpBody(epoch))})),
       {kGold, "OI 220001 8800 2024-05-17 10:00:05",
        "M0M 5 1970-01-01 00:00:00 pc0.00 op0.00 hi0.00 lo0.00 lr0.00 cq0 tq0 to0 n0 av0.00 tb0 ts0 ll0.00 ul0.00 f0",
        "OI 5 0 1970-01-01 00:00:00"}},
      {"blanks and leading zeros in the message length",
       mcxfix::Packet(mcxfix::Message(31038, mcxfix::MbpBody(Gold()), std::string("0243\0", 5))),
       {kGold, "OI 220001 8800 2024-05-17 10:00:05"}},
  };
  // A fresh McxRun per case keeps events and counters from leaking between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McxRun run;
    run.Feed(c.block);
    EXPECT_EQ(run.events, c.events);
    EXPECT_EQ(run.p.DecompressionFailures(), 0);
    EXPECT_EQ(run.p.BytesRejected(), 0);
  }
}

// The code-7 message stops the packet. The two messages before it give two pictures and two
// open-interest lines, and the message after it is never read. The unknown code is counted, kept
// as the last code and logged with its 10-byte data length.
TEST(ParserMCX, AnotherCodeEndsThePacketsMessages) {
  McxRun run;
  const auto mbp = mcxfix::Message(31038, mcxfix::MbpBody(Gold()));
  run.Feed(mcxfix::Packet(Concat({mbp, mbp, mcxfix::Message(7, std::vector<uint8_t>(10, 1)), mbp})));
  EXPECT_EQ(run.events.size(), 4u);
  EXPECT_EQ(run.p.MsgCount(), 2);
  EXPECT_EQ(run.p.UnknownCodes(), 1);
  EXPECT_EQ(run.p.LastCode(), 7);
  EXPECT_TRUE(run.Logged("MsgCode 7 Data 10 "));
}

// Four copies of one packet arrive in a single block. Three are handled in three passes, giving
// six events, and the fourth packet's bytes are logged as removed and counted as rejected.
TEST(ParserMCX, AtMostThreePacketsABlock) {
  McxRun run;
  const auto one = mcxfix::Packet(mcxfix::Message(31038, mcxfix::MbpBody(Gold())));
  run.Feed(Concat({one, one, one, one}));
  EXPECT_EQ(run.p.Packets(), 3);
  EXPECT_EQ(run.p.Passes(), 3);
  EXPECT_EQ(run.events.size(), 6u);
  EXPECT_TRUE(run.Logged(fmt::format(" Removed {}", one.size())));
  EXPECT_EQ(run.p.BytesRejected(), static_cast<int64_t>(one.size()));
}

// The five-character length before a packet must be digits, above zero, at most 65535 and within
// the block. A bad one discards the whole block, including the good packet behind it.
TEST(ParserMCX, BadPacketLengthsRejectTheBlock) {
  const auto good = mcxfix::Packet(mcxfix::Message(31038, mcxfix::MbpBody(Gold())));
  const auto z = mcxfix::Deflate(mcxfix::Message(31038, mcxfix::MbpBody(Gold())));
  const struct {
    const char* name;
    std::vector<uint8_t> block;
    std::string logged;
  } cases[] = {
      {"00000", Concat({mcxfix::RawPacket("00000", z), good}), " CheckHeader CompSize 0"},
      {"not digits", Concat({mcxfix::RawPacket("12a45", z), good}), " CheckHeader CompSize 0"},
      {"above 65535", Concat({mcxfix::RawPacket("70000", z), good}), " CheckHeader CompSize 0"},
      {"longer than the block", mcxfix::RawPacket("09999", z), fmt::format(" Removed {}", z.size() + 5)},
      {"five bytes only", mcxfix::RawPacket("00012", {}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McxRun run;
    run.Feed(c.block);
    EXPECT_TRUE(run.events.empty());
    EXPECT_TRUE(run.Logged(c.logged));
    // Every byte of the block counts as rejected. For the longer-than-block case that is the five
    // length characters plus the stream.
    EXPECT_EQ(run.p.BytesRejected(), static_cast<int64_t>(c.block.size()));
    run.Feed(good);  // the next block starts afresh
    EXPECT_EQ(run.events.size(), 2u);
  }
}

// Each stream has a correct length and is followed by a good packet, so only inflation fails. One
// failure is counted, zlib's error text is logged, and the good packet still gives its two events.
TEST(ParserMCX, StreamsThatDoNotInflateLoseOnlyTheirPacket) {
  const auto good = mcxfix::Packet(mcxfix::Message(31038, mcxfix::MbpBody(Gold())));
  const auto z = mcxfix::Deflate(mcxfix::Message(31038, mcxfix::MbpBody(Gold())));
  std::vector<uint8_t> flipped = z;
  // Byte 2 is the first byte after the two-byte zlib header, so the deflate data itself is
  // damaged.
  flipped[2] ^= 0xFF;
  // Dropping six bytes removes the four-byte Adler-32 trailer and two bytes of data, so inflation
  // runs out of input.
  const std::vector<uint8_t> cut(z.begin(), z.end() - 6);
  // This is one byte more than the decompressor allows. A run of one character deflates small, and
  // the assert keeps it within a five-digit packet length.
  const auto huge = mcxfix::Deflate(std::vector<uint8_t>(TMCXDecompressor::kMaxUncompressed + 1, '0'));
  ASSERT_LT(huge.size(), 65535u);
  const struct {
    const char* name;
    std::vector<uint8_t> compressed;
    const char* text;
  } cases[] = {
      {"not a zlib stream", std::vector<uint8_t>(40, 0x55), "data error"},
      {"damaged", flipped, "data error"},
      {"cut short", cut, "buffer error"},
      {"inflates past its area", huge, "buffer error"},
      {"bytes after the stream", Concat({z, {1, 2, 3}}), "data error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McxRun run;
    // The length is written as five zero-padded digits, for example 40 bytes as 00040, so the
    // packet header itself is valid.
    run.Feed(Concat({mcxfix::RawPacket(fmt::format("{:05d}", c.compressed.size()), c.compressed), good}));
    EXPECT_EQ(run.p.DecompressionFailures(), 1);
    EXPECT_TRUE(run.Logged(c.text)) << run.p.Log().Lines().front();
    EXPECT_EQ(run.events.size(), 2u);  // the packet after it is handled
  }
}

TEST(ParserMCX, MessagesThatDoNotFit) {
  McxRun run;
  const auto mbp = mcxfix::Message(31038, mcxfix::MbpBody(Gold()));
  // A body shorter than the record: an error for that message, the next one is handled.
  run.Feed(mcxfix::Packet(Concat({mcxfix::Message(31038, std::vector<uint8_t>(100, 0)), mbp})));
  EXPECT_TRUE(run.Logged("Error 1 body of 100 bytes, 227 needed"));
  // Two events means the message after the short one was decoded in full.
  EXPECT_EQ(run.events.size(), 2u);
  // A length beyond the bytes, below the header, or not a number ends the packet's messages.
  const struct {
    const char* name;
    std::string length;
  } cases[] = {{"beyond", "09999"}, {"below the header", "00010"}, {"not a number", "2x3  "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McxRun r;
    // The bad length goes on the first message, so the valid mbp behind it is never reached.
    r.Feed(mcxfix::Packet(Concat({mcxfix::Message(31038, mcxfix::MbpBody(Gold()), c.length), mbp})));
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.Logged("MsgCode 31038 Data "));
  }
  // With the switch off the messages are read and counted, not converted.
  McxRun off;
  // The switch is on by default, as the other tests' events show. Here it is turned off before any
  // block is fed.
  off.p.parse_market_by_price = false;
  off.Feed(mcxfix::Packet(Concat({mbp, mbp})));
  EXPECT_EQ(off.p.MsgCount(), 2);
  EXPECT_TRUE(off.events.empty());
}
