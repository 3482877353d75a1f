/*
 * Drives the NCX parser with messages built by the ncxfix and nsefix fixtures, packed as plain or
 * compressed sub-packets of a packet and fed as one block stamped kAt10. Harness records each
 * market picture with its order counts, each open-interest value and each signal, and reads back
 * the news and error files the parser writes. A parameterised suite runs every transaction-code
 * case both plain and compressed. The other tests cover dropped codes, rejected headers, bad
 * message lengths, the three-packet limit, failed inflation, exchange time that never moves back,
 * and the exposed counters and switches.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "parsers/NCXFixtures.h"
#include "parsers/ParserNCX.h"
#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

using namespace ncxfix;
using nsefix::Mbp;
using nsefix::MbpData;
using nsefix::NseTime;

namespace {

// kAt10 and kLog10 are the same moment, as a TDateTime and as exchange seconds. Those seconds
// count from kBase, so an expected time is kBase + seconds / 86400.
const TDateTime kAt10 = EncodeDateTime(2026, 12, 14, 10, 0, 0);
const int32_t kLog10 = NseTime(2026, 12, 14, 10, 0, 0);
const TDateTime kBase = EncodeDateTime(1980, 1, 1);

struct Picture {
  TIMLUsableMarketPicture p;
  TNCXOrderCounts orders;
};
struct OI {
  int32_t token, value;
  TDateTime time;
};

// Holds one parser per test, with its clock frozen at kAt10, and collects every callback into
// vectors for the test to inspect after Feed returns.
struct Harness {
  TempDataRoot root;
  FrozenClock clock{kAt10};
  TFormParserNCX parser;
  std::vector<Picture> pictures;
  std::vector<OI> ois;
  std::vector<std::string> signals;

  Harness() {
    parser.OnMarketPicture.Set(
        [this](const TIMLUsableMarketPicture& p, const TNCXOrderCounts& o) { pictures.push_back({p, o}); });
    parser.OnOpenInterest.Set([this](int32_t t, int32_t v, TDateTime at) { ois.push_back({t, v, at}); });
    parser.OnSignal.Set([this](const std::string& src, const std::string& s) { signals.push_back(src + " " + s); });
  }
  void Feed(const Bytes& block) { parser.ProcessBlock("UDP", 1, kAt10, block); }
  // Builds one message stamped log_time (kLog10 unless given), wraps it as the only sub-packet of
  // one packet, compressed or plain, and feeds it.
  void FeedMessage(int16_t code, const Bytes& data, bool compressed = false, int32_t log_time = kLog10) {
    const Bytes m = Message(code, log_time, data);
    Feed(Packet({compressed ? Compressed(m) : Plain(m)}));
  }
  int LogLinesWith(const std::string& text) { return nsefix::LinesWith(parser.Log().Lines(), text); }
  // News reads the day's file, which for kAt10 is 261214.NCX.txt. Errors reads the minute's file,
  // 261214.1000NCX.txt.
  std::string News() const {
    return ReadFileText(MapPath("\\pelmora\\logs\\" + FormatDateTime("yymmdd.", kAt10) + "NCX.txt"));
  }
  std::string Errors() const {
    return ReadFileText(MapPath("\\pelmora\\logs\\" + FormatDateTime("yymmdd.hhnn", kAt10) + "NCX.txt"));
  }
};

// A complete market-by-price record with prices in hundredths: ltp 12350 is expected as 123.5 and
// low 11990 as 119.9. ltt is five seconds before kLog10, yet the picture's time follows the log
// time.
Mbp FullRecord() {
  Mbp m;
  m.token = 30007;
  m.volume = 1000;
  m.ltp = 12350;
  m.ltq = 10;
  m.ltt = kLog10 - 5;
  m.avg = 12345;
  for (int i = 0; i < 5; ++i) {
    m.bid[i] = {100 + i, 12340 - 5 * i, static_cast<int16_t>(3 + i)};
    m.offer[i] = {200 + i, 12355 + 5 * i, static_cast<int16_t>(7 + i)};
  }
  m.offer[4].orders = static_cast<int16_t>(40000);  // the order count is unsigned
  m.total_buy = 5000.6;
  m.total_sell = 4999.4;
  m.close = 12000;
  m.open = 12100;
  m.high = 12400;
  m.low = 11990;
  return m;
}

// ---------------------------------------------------------------- one case per transaction code

using CodeCase = nsefix::TransCodeCase<Harness>;

// In each expected log line, the number before the text is the text's length: 14 for Market is
// open, 7 for Auction. A status message adds a Status row to the news file and makes no picture or
// open interest.
void ExpectStatus(Harness& h, const std::string& line, const std::string& text) {
  EXPECT_EQ(h.LogLinesWith(line), 1) << line;
  EXPECT_NE(h.News().find("\",\"Status\",\"" + text + "\"\r\n"), std::string::npos);
  EXPECT_TRUE(h.pictures.empty() && h.ois.empty());
}

// Each case gives a name, a code, the data to send and the checks to run on the Harness. The
// vector is built once and shared by the plain and compressed runs.
const std::vector<CodeCase>& CodeCases() {
  static const std::vector<CodeCase> cases = {
      {"MarketByPrice7208", 7208, [] { return MbpData({FullRecord()}); },
       [](Harness& h) {
         ASSERT_EQ(h.pictures.size(), 1u);
         const TIMLUsableMarketPicture& p = h.pictures[0].p;
         EXPECT_EQ(p.Kind, 'M');
         EXPECT_EQ(p.Exchange, 'C');
         EXPECT_EQ(p.ScripCode, 30007);
         EXPECT_DOUBLE_EQ(p.Time, kBase + kLog10 / 86400.0);
         EXPECT_EQ(p.PrevClose, 120.0f);
         EXPECT_EQ(p.Open, 121.0f);
         EXPECT_EQ(p.High, 124.0f);
         EXPECT_EQ(p.Low, 119.9f);
         EXPECT_EQ(p.LastRate, 123.5f);
         EXPECT_EQ(p.AvgRate, 123.45f);
         EXPECT_EQ(p.CarriedQty, 10);
         EXPECT_EQ(p.TotalQty, 1000);
         EXPECT_EQ(p.Turnover, 1234500000);  // 123450.00 rupees
         EXPECT_EQ(p.Trades, 0);
         // 5000.6 and 4999.4 come out as whole counts, 5001 and 4999.
         EXPECT_EQ(p.TotalBuy, 5001);
         EXPECT_EQ(p.TotalSell, 4999);
         EXPECT_EQ(p.LowerLimit, 0.0f);
         EXPECT_EQ(p.UpperLimit, 0.0f);
         EXPECT_EQ(p.Flag, ' ');
         for (int i = 0; i < 5; ++i) {
           EXPECT_EQ(p.BidQty[i], 100 + i);
           EXPECT_EQ(p.BidRate[i], static_cast<float>(12340 - 5 * i) / 100.0f);
           EXPECT_EQ(p.OfferQty[i], 200 + i);
           EXPECT_EQ(p.OfferRate[i], static_cast<float>(12355 + 5 * i) / 100.0f);
           EXPECT_EQ(h.pictures[0].orders[static_cast<size_t>(i)], 3 + i);
         }
         // There are ten counts, bids first and then offers. The last offer count was stored as
         // int16_t 40000 and must read back as 40000, not as a negative value.
         const TNCXOrderCounts offers{3, 4, 5, 6, 7, 7, 8, 9, 10, 40000};
         EXPECT_EQ(h.pictures[0].orders, offers);
       }},
      {"OpenInterest7130", 7130, [] { return OpenInterestData({{30001, 1500}, {30002, -1}, {65535, 70000}}, 2); },
       [](Harness& h) {
         // 20 data bytes: three records, the last two bytes ignored.
         ASSERT_EQ(h.ois.size(), 3u);
         EXPECT_EQ(h.ois[0].token, 30001);
         EXPECT_EQ(h.ois[0].value, 1500);
         EXPECT_EQ(h.ois[1].token, 30002);
         EXPECT_EQ(h.ois[1].value, -1);
         // Token 65535 comes back positive, 70000 survives although it exceeds 16 bits, and -1
         // stays -1.
         EXPECT_EQ(h.ois[2].token, 65535);
         EXPECT_EQ(h.ois[2].value, 70000);
         EXPECT_DOUBLE_EQ(h.ois[0].time, kBase + kLog10 / 86400.0);
       }},
      {"GeneralMessage6501", 6501, [] { return GeneralData("SYS", "  Trading hours extended  "); },
       [](Harness& h) {
         // The text is trimmed of its surrounding blanks and written in a row of time, source and
         // text, ended by CRLF.
         EXPECT_NE(h.News().find("\"10:00:00\",\"SYS\",\"Trading hours extended\"\r\n"), std::string::npos);
       }},
      {"NormalOpen6511", 6511, [] { return StatusData(0, "Market is open", 1, 2); },
       [](Harness& h) { ExpectStatus(h, " StatusNews 0 GUARSEED FU 1 2 14 Market is open", "Market is open"); }},
      {"NormalClose6521", 6521, [] { return StatusData(0, "Market closed"); },
       [](Harness& h) { ExpectStatus(h, " StatusNews 0 GUARSEED FU 0 0 13 Market closed", "Market closed"); }},
      {"PostClose6522", 6522, [] { return StatusData(0, "Post close"); },
       [](Harness& h) { ExpectStatus(h, " StatusNews 0 GUARSEED FU 0 0 10 Post close", "Post close"); }},
      {"PreOpen6531", 6531, [] { return StatusData(3, "Auction"); },
       [](Harness& h) { ExpectStatus(h, " StatusNews 3 GUARSEED FU 0 0 7 Auction", "Auction"); }},
      {"PreOpenEnd6571", 6571, [] { return StatusData(0, "Pre-open ended"); },
       [](Harness& h) { ExpectStatus(h, " StatusNews 0 GUARSEED FU 0 0 14 Pre-open ended", "Pre-open ended"); }},
  };
  return cases;
}

class NcxEveryCode : public testing::TestWithParam<std::tuple<CodeCase, bool>> {};

// Each code must be counted exactly once and leave nothing buffered or rejected. The packet must
// end with a single NCX datapacket.over. signal.
TEST_P(NcxEveryCode, DecodesItsLayout) {
  const auto& [c, compressed] = GetParam();
  Harness h;
  h.FeedMessage(c.code, c.data(), compressed);
  EXPECT_EQ(h.parser.MessagesWithCode(c.code), 1u);
  EXPECT_EQ(h.parser.LastCode(), c.code);
  EXPECT_EQ(h.parser.UnknownCodes(), 0u);
  EXPECT_EQ(h.parser.Buffered(), 0);
  EXPECT_EQ(h.parser.Rejected(), 0u);
  EXPECT_EQ(h.signals, std::vector<std::string>{"NCX datapacket.over."});
  c.check(h);
}

// Test names join the case name and the packing, for example MarketByPrice7208Compressed.
INSTANTIATE_TEST_SUITE_P(Ncdex, NcxEveryCode, testing::Combine(testing::ValuesIn(CodeCases()), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Compressed" : "Plain");
                         });

// Read and dropped: counted, nothing else.
class NcxQuietCode : public testing::TestWithParam<int> {};

// With round robin on, 300 bytes under a quiet code are counted by that code, not as unknown. They
// give no picture, no open interest and no log line.
TEST_P(NcxQuietCode, IsCountedAndProducesNothing) {
  Harness h;
  h.parser.parse_round_robin = true;
  h.FeedMessage(static_cast<int16_t>(GetParam()), Bytes(300, 0x41));
  EXPECT_EQ(h.parser.MessagesWithCode(GetParam()), 1u);
  EXPECT_EQ(h.parser.UnknownCodes(), 0u);
  EXPECT_TRUE(h.pictures.empty() && h.ois.empty());
  EXPECT_EQ(h.parser.Log().Lines().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ncdex, NcxQuietCode, testing::Values(7201, 7202, 7207, 7210));

// The log line carries the whole message length, 48 here, and the data length, 10. The message
// counts both as a message and as unknown.
TEST(ParserNCX, UnknownCodeIsLoggedWithItsLengths) {
  Harness h;
  h.FeedMessage(9999, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(h.LogLinesWith(" TransCode 9999 MS 48 DS 10"), 1);
  EXPECT_EQ(h.parser.UnknownCodes(), 1u);
  EXPECT_EQ(h.parser.Messages(), 1u);
}

// With parse_mbp off, the message is still counted under 7208 but makes no picture.
TEST(ParserNCX, MarketByPriceSwitchOffSkipsIt) {
  Harness h;
  h.parser.parse_mbp = false;
  h.FeedMessage(7208, MbpData({FullRecord()}));
  EXPECT_TRUE(h.pictures.empty());
  EXPECT_EQ(h.parser.MessagesWithCode(7208), 1u);
}

TEST(ParserNCX, NegativeHighAndLowBecomeZero) {
  Harness h;
  Mbp m = FullRecord();
  m.high = -5;
  m.low = -1;
  h.FeedMessage(7208, MbpData({m}));
  ASSERT_EQ(h.pictures.size(), 1u);
  EXPECT_EQ(h.pictures[0].p.High, 0.0f);
  EXPECT_EQ(h.pictures[0].p.Low, 0.0f);
}

// A log time of 08:00, before the open, still yields a picture.
TEST(ParserNCX, NoTimeGateBeforeTheOpen) {
  Harness h;
  h.FeedMessage(7208, MbpData({FullRecord()}), false, NseTime(2026, 12, 14, 8, 0, 0));
  EXPECT_EQ(h.pictures.size(), 1u);
}

// ---------------------------------------------------------------- framing edge cases

struct BadHeader {
  // records and length are the numbers the CheckHeader log line must show for this header.
  const char* name;
  Header header;
  int records, length;
};

class NcxRejectedHeader : public testing::TestWithParam<BadHeader> {};

// A bad header must be logged once and make every byte of the block count as rejected. The parser
// carries no state into the next Feed.
TEST_P(NcxRejectedHeader, DiscardsTheWholeBlock) {
  Harness h;
  const BadHeader& c = GetParam();
  const Bytes m = Message(7208, kLog10, MbpData({FullRecord()}));
  // A good packet behind the bad one goes too: the whole block is rejected.
  Bytes block = Packet({Plain(m)}, c.header);
  const Bytes good = Packet({Plain(m)});
  block.insert(block.end(), good.begin(), good.end());
  h.Feed(block);
  EXPECT_EQ(h.LogLinesWith(fmt::format(" CheckHeader Records {} Length {}", c.records, c.length)), 1);
  EXPECT_EQ(h.parser.Rejected(), block.size());
  EXPECT_TRUE(h.pictures.empty());
  EXPECT_EQ(h.parser.Buffered(), 0);
  // The next block is parsed afresh.
  h.Feed(good);
  EXPECT_EQ(h.pictures.size(), 1u);
}

// Each case has one wrong field: network id 2, five records, a first length of 600, or no records.
INSTANTIATE_TEST_SUITE_P(Ncdex, NcxRejectedHeader,
                         testing::Values(BadHeader{"NetworkId2", {2, -1, -1}, 1, 0},
                                         BadHeader{"FiveRecords", {1, 5, -1}, 5, 0},
                                         BadHeader{"FirstLength600", {1, -1, 600}, 1, 600},
                                         BadHeader{"NoRecords", {1, 0, -1}, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message length of 30 stops the packet, so the valid second sub-packet gives no picture either.
TEST(ParserNCX, MessageLength30EndsThePacket) {
  Harness h;
  const Bytes bad = Message(7208, kLog10, MbpData({FullRecord()}), 30);
  h.Feed(Packet({Plain(bad), Plain(Message(7208, kLog10, MbpData({FullRecord()})))}));
  EXPECT_EQ(h.LogLinesWith(" Record1 wrong MessageHeader.Length 30"), 1);
  EXPECT_TRUE(h.pictures.empty());
  EXPECT_EQ(h.parser.Buffered(), 0);
  // The line also went into the error dump.
  EXPECT_NE(h.Errors().find("Record1 wrong MessageHeader.Length 30\r\n"), std::string::npos);
}

// Market type 4 on the first sub-packet drops only that record. The second record, token 30008,
// still becomes a picture.
TEST(ParserNCX, WrongPlainMarketTypeSkipsOnlyThatRecord) {
  Harness h;
  Mbp second = FullRecord();
  second.token = 30008;
  h.Feed(Packet({Plain(Message(7208, kLog10, MbpData({FullRecord()})), 4),
                 Plain(Message(7208, kLog10, MbpData({second})))}));
  EXPECT_EQ(h.LogLinesWith(" Record1 wrong markettype 4"), 1);
  ASSERT_EQ(h.pictures.size(), 1u);
  EXPECT_EQ(h.pictures[0].p.ScripCode, 30008);
}

TEST(ParserNCX, ShortMarketByPriceHandsNothingOnAndLogsNothing) {
  Harness h;
  // Three records announced, two carried: 2 x 212 + 2 bytes.
  h.FeedMessage(7208, MbpData({FullRecord(), FullRecord()}, 3));
  EXPECT_TRUE(h.pictures.empty());
  EXPECT_EQ(h.parser.Log().Lines().size(), 0u);
  EXPECT_EQ(h.parser.ShortMessages(), 1u);
}

// Quiet code 7210 at kLog10 + 600 moves exchange time forward. Later messages stamped earlier, the
// MBP at kLog10 and the open interest at kLog10 - 1, are both timed at that later moment.
TEST(ParserNCX, ExchangeTimeOnlyMovesForward) {
  Harness h;
  const int32_t later = kLog10 + 600;
  h.FeedMessage(7210, Bytes(10, 0), false, later);
  h.FeedMessage(7208, MbpData({FullRecord()}), false, kLog10);
  ASSERT_EQ(h.pictures.size(), 1u);
  EXPECT_DOUBLE_EQ(h.pictures[0].p.Time, kBase + later / 86400.0);
  h.FeedMessage(7130, OpenInterestData({{30001, 5}}), false, kLog10 - 1);
  ASSERT_EQ(h.ois.size(), 1u);
  EXPECT_DOUBLE_EQ(h.ois[0].time, kBase + later / 86400.0);
}

// A log time of -1 is logged as bad, but the record is still passed on.
TEST(ParserNCX, NegativeLogTimeIsLogged) {
  Harness h;
  h.FeedMessage(7208, MbpData({FullRecord()}), false, -1);
  EXPECT_EQ(h.LogLinesWith(" Parse 7208 Bad LogTime"), 1);
  EXPECT_EQ(h.pictures.size(), 1u);
}

// Four one-message packets carry tokens 30001 to 30004 and are all the same size, so fourth holds
// the size of any one. The first three are handled in three passes, and the fourth's bytes are
// removed and counted as rejected.
TEST(ParserNCX, FourPacketsInABlockHandleThreeAndRemoveTheRest) {
  Harness h;
  Bytes block;
  size_t fourth = 0;
  for (int k = 0; k < 4; ++k) {
    Mbp m = FullRecord();
    m.token = static_cast<uint16_t>(30001 + k);
    const Bytes p = Packet({Plain(Message(7208, kLog10, MbpData({m})))});
    fourth = p.size();
    block.insert(block.end(), p.begin(), p.end());
  }
  h.Feed(block);
  ASSERT_EQ(h.pictures.size(), 3u);
  EXPECT_EQ(h.pictures[2].p.ScripCode, 30003);
  EXPECT_EQ(h.LogLinesWith(fmt::format(" Removed {}", fourth)), 1);
  EXPECT_EQ(h.parser.Rejected(), fourth);
  EXPECT_EQ(h.parser.Passes(), 3u);
  EXPECT_EQ(h.parser.Buffered(), 0);
}

TEST(ParserNCX, BytesTooFewForAPacketAreRemoved) {
  Harness h;
  h.Feed(Bytes(5, 1));
  EXPECT_EQ(h.LogLinesWith(" Removed 5"), 1);
  EXPECT_EQ(h.parser.Buffered(), 0);
  // A packet split over two blocks is not joined: nothing stays between blocks.
  const Bytes p = Packet({Plain(Message(7208, kLog10, MbpData({FullRecord()})))});
  h.Feed(Bytes(p.begin(), p.begin() + 100));
  h.Feed(Bytes(p.begin() + 100, p.end()));
  EXPECT_TRUE(h.pictures.empty());
  EXPECT_EQ(h.parser.Buffered(), 0);
}

// Forty 0xFF bytes fail to inflate, and the failure is counted and logged. The plain sub-packet
// after it in the same packet also gives no picture, while a later good compressed message does.
TEST(ParserNCX, FailedDecompressionIsCountedAndLogged) {
  Harness h;
  nsefix::SubPacket broken{true, Bytes(40, 0xFF)};
  h.Feed(Packet({broken, Plain(Message(7208, kLog10, MbpData({FullRecord()})))}));
  EXPECT_EQ(h.parser.DecompressFailures(), 1u);
  EXPECT_EQ(h.LogLinesWith(" Record1 Error : "), 1);
  EXPECT_TRUE(h.pictures.empty());
  h.FeedMessage(7208, MbpData({FullRecord()}), true);
  EXPECT_EQ(h.pictures.size(), 1u);
}

// Cutting ten bytes leaves the compressed sub-packet shorter than its stated length. The log line
// shows that length next to the remaining block size.
TEST(ParserNCX, CompressedRecordShorterThanItsLengthEndsThePacket) {
  Harness h;
  const nsefix::SubPacket c = Compressed(Message(7208, kLog10, MbpData({FullRecord()})));
  Bytes block = Packet({c});
  block.resize(block.size() - 10);
  h.Feed(block);
  EXPECT_EQ(h.LogLinesWith(fmt::format(" Record1 error complen {} DataSize {}", c.body.size(), block.size())), 1);
  EXPECT_TRUE(h.pictures.empty());
}

// Reads values through the name-keyed Counters and Switches lists. After one feed they show one
// packet and one 7208 message, Show is on by default, and there is no Clear Remaining Packet ?
// switch.
TEST(ParserNCX, CountersAndSwitchesOnTheSurface) {
  Harness h;
  h.FeedMessage(7208, MbpData({FullRecord()}));
  double packets = -1, mbp = -1;
  for (const auto& c : h.parser.Counters()) {
    if (c.name == "PacketNo") packets = c.get();
    if (c.name == "Msg 7208") mbp = c.get();
  }
  EXPECT_EQ(packets, 1);
  EXPECT_EQ(mbp, 1);
  bool clear_switch = false, show = false;
  for (const auto& s : h.parser.Switches()) {
    clear_switch |= s.name == "Clear Remaining Packet ?";
    if (s.name == "Show") show = s.get();
  }
  EXPECT_FALSE(clear_switch);
  EXPECT_TRUE(show);
}

}  // namespace
