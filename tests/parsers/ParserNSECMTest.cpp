/*
 * Drives the cash-market feed parser through its whole input path with hand-built datagrams and
 * checks what comes out. Each test builds a Harness, whose callbacks copy every market picture,
 * index record, end-of-block signal, field update and status call into vectors. The test then
 * feeds bytes through ProcessBlock and inspects those vectors, the parser's counters and log view,
 * and the files it writes under a temporary data root at a frozen 10:00 clock. A parameterised
 * table gives one case per transaction code, each run both plain and compressed. The remaining
 * tests cover switches, the opening gate, index-name lookup, framing leftovers and broken input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "parsers/NSEFixtures.h"
#include "parsers/ParserNSECM.h"
#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

using namespace nsefix;

namespace {

// Receive time used for every block unless a test passes another; the harness clock is frozen at
// this same instant, and the news file name is derived from it.
const TDateTime kAt10 = EncodeDateTime(2026, 12, 14, 10, 0, 0);
// The same moment as exchange log seconds, stamped into message headers by FeedMessage; picture
// times and the market-by-price gate read this header value, not the receive time.
const int32_t kLog10 = NseTime(2026, 12, 14, 10, 0, 0);

// One OnFieldUpdate call reduced to what the checks read: the exchange letter, the time and the
// trailing pointer argument are dropped.
struct Field {
  int32_t token;
  std::string code;
  int64_t value;
  char source;
};

// Per-test fixture: the temporary data root keeps news and raw-dump files in a throwaway tree, and
// the frozen clock makes file names and once-a-day logging repeatable.
struct Harness {
  TempDataRoot root;
  FrozenClock clock{kAt10};
  TFormParserNSECM parser;
  std::vector<TNSEMarketPicture> pictures;
  std::vector<TNSEIndexRecord> indices;
  std::vector<std::string> signals;
  std::vector<Field> fields;
  std::vector<StatusCall> statuses;

  Harness() {
    // Each callback appends a copy, so a test can check both how many outputs a block produced and
    // their order.
    parser.OnMarketPicture.Set([this](const TNSEMarketPicture& p) { pictures.push_back(p); });
    parser.OnIndex.Set([this](const TNSEIndexRecord& r) { indices.push_back(r); });
    // Source and text are joined with one space, so an expected signal is compared as a single
    // string.
    parser.OnSignal.Set([this](const std::string& src, const std::string& s) { signals.push_back(src + " " + s); });
    parser.OnFieldUpdate.Set([this](char, int32_t token, std::string_view code, int64_t v, TDateTime, char src,
                                    const void*) { fields.push_back({token, std::string(code), v, src}); });
    // Status calls are collected through the shared fixture helper rather than a callback set
    // here.
    RecordStatuses(parser, statuses);
  }
  // Source name and port are fixed; only the block bytes and the receive time vary between tests.
  void Feed(const Bytes& block, TDateTime at = kAt10) {
    parser.ProcessBlock("UDP", 1, at, block);
  }
  // Wraps one message in a single sub-packet of a single packet, so every message test passes
  // through the full framing path; compressed picks the compressed sub-packet form.
  void FeedMessage(int16_t code, const Bytes& data, bool compressed = false, int32_t log_time = kLog10) {
    const Bytes m = Message(code, log_time, data);
    Feed(Packet({compressed ? Compressed(m) : Plain(m)}));
  }
  // Counts log-view lines containing the text; tests use it both to require a line exactly once
  // and to require none.
  int LogLinesWith(const std::string& text) { return nsefix::LinesWith(parser.Log().Lines(), text); }
  // Reads the day's news file, named from the receive date as yymmdd. plus the cash feed's suffix,
  // resolved under the temporary root by MapPath.
  std::string News() const { return ReadFileText(MapPath("\\pelmora\\logs\\" + FormatDateTime("yymmdd.", kAt10) + "NSECM.txt")); }
  // Returns the first update with that code, or null when none came, so checks assert presence
  // before reading the value.
  const Field* FindField(const std::string& code) const {
    for (const Field& f : fields)
      if (f.code == code) return &f;
    return nullptr;
  }
};

// A market-by-price record with a distinct value in every field, prices in hundredths of a rupee,
// so a misread offset shows up as a wrong value.
Mbp FullRecord() {
  Mbp m;
  m.token = 1007;
  m.volume = 1500;
  m.ltp = 123456;
  m.ltq = 25;
  m.ltt = NseTime(2026, 12, 14, 9, 59, 58);
  m.avg = 123400;
  for (int i = 0; i < 5; ++i) {
    // Bids step down by 5 from 123400 and offers step up by 5 from 123500, with quantities and
    // order counts that also differ per level.
    m.bid[i] = {100 + i, 123400 - 5 * i, static_cast<int16_t>(3 + i)};
    m.offer[i] = {200 + i, 123500 + 5 * i, static_cast<int16_t>(7 + i)};
  }
  // Fractional totals exercise rounding: the picture is expected to hold 12346 and 777.
  m.total_buy = 12345.6;
  m.total_sell = 777.4;
  m.close = 120000;
  m.open = 121050;
  m.high = 124000;
  m.low = 119900;
  return m;
}

// ---------------------------------------------------------------- one case per transaction code

using CodeCase = nsefix::TransCodeCase<Harness>;

// Built once in a function-local static so ValuesIn sees a stable vector; each case holds a name,
// a transaction code, a data builder and a check run on the harness after feeding.
const std::vector<CodeCase>& CodeCases() {
  static const std::vector<CodeCase> cases = {
      {"MarketByPrice7208", 7208, [] { return MbpData({FullRecord()}); },
       [](Harness& h) {
         ASSERT_EQ(h.pictures.size(), 1u);
         const TNSEMarketPicture& p = h.pictures[0];
         EXPECT_EQ(p.RecordLetter, 'M');
         EXPECT_EQ(p.Exchange, 'N');
         EXPECT_EQ(p.Token, 1007);
         // MessageTime comes from the header log seconds: the exchange epoch plus kLog10 seconds
         // expressed as a fraction of days.
         EXPECT_DOUBLE_EQ(p.MessageTime, EncodeDateTime(1980, 1, 1) + kLog10 / 86400.0);
         // Prices divide by 100: close 120000 becomes 1200.0 and open 121050 becomes 1210.5.
         EXPECT_EQ(p.Close, 1200.0f);
         EXPECT_EQ(p.Open, 1210.5f);
         EXPECT_EQ(p.High, 1240.0f);
         EXPECT_EQ(p.Low, 1199.0f);
         EXPECT_EQ(p.LastTradedPrice, static_cast<float>(1234.56));
         EXPECT_EQ(DateTimeToTickTime(p.LastTradeTime), DateTimeToTickTime(EncodeDateTime(2026, 12, 14, 9, 59, 58)));
         EXPECT_EQ(p.LastTradeQty, 25);
         EXPECT_EQ(p.Volume, 1500);
         EXPECT_EQ(p.TradedValue, int64_t{123400} * 1500 * 100);  // 1234 rupees x 1500, x 10000
         EXPECT_EQ(p.Trades, 0);
         EXPECT_EQ(p.AveragePrice, 1234.0f);
         // Total buy 12345.6 becomes 12346 and total sell 777.4 becomes 777, so the quantities
         // round to nearest rather than truncate.
         EXPECT_EQ(p.TotalBuyQty, 12346);
         EXPECT_EQ(p.TotalSellQty, 777);
         for (int i = 0; i < 5; ++i) {
           EXPECT_EQ(p.BidQty[i], 100 + i);
           EXPECT_EQ(p.BidPrice[i], static_cast<float>((123400 - 5 * i) / 100.0));
           EXPECT_EQ(p.BidOrders[i], 3 + i);
           EXPECT_EQ(p.OfferPrice[i], static_cast<float>((123500 + 5 * i) / 100.0));
           EXPECT_EQ(p.OfferQty[i], 200 + i);
           EXPECT_EQ(p.OfferOrders[i], 7 + i);
         }
         // Field updates of level 1 only, prices in rupees x 10000.
         EXPECT_EQ(h.fields.size(), 16u);
         // ASSERT first: FindField returns null for a missing code and the following lines
         // dereference it.
         ASSERT_TRUE(h.FindField("LR"));
         // Last price 123456 hundredths is 1234.56 rupees, times 10000 gives 12345600; source 'M'
         // tags updates from this message.
         EXPECT_EQ(h.FindField("LR")->value, 12345600);
         EXPECT_EQ(h.FindField("LR")->source, 'M');
         // Volume 1500 times 10000; the total-buy update below uses the rounded 12346.
         EXPECT_EQ(h.FindField("TQ")->value, 15000000);
         EXPECT_EQ(h.FindField("TB")->value, 123460000);
         // 70000 is the first offer level's order count 7 times 10000.
         EXPECT_EQ(h.FindField("S1")->value, 70000);
         // Trade time is sent as its tick time scaled by 10000, like every other value.
         EXPECT_EQ(h.FindField("TT")->value,
                   int64_t{DateTimeToTickTime(EncodeDateTime(2026, 12, 14, 9, 59, 58))} * 10000);
         // No second-level update appears, which with the count of 16 shows only level 1 is
         // published.
         EXPECT_FALSE(h.FindField("B2"));
       }},
      {"Indices7207", 7207,
       [] {
         // A name then eight integers; the first five are value, high, low, open and close in
         // hundredths, as the checks below show.
         return IndexData({{"S&P CNX NIFTY", 1850075, 1860000, 1840000, 1845000, 1830050, 2000000, 1500000, 987654}});
       },
       [](Harness& h) {
         ASSERT_EQ(h.indices.size(), 1u);
         const TNSEIndexRecord& r = h.indices[0];
         EXPECT_EQ(r.Letter, 'N');
         EXPECT_EQ(r.ScripNo, 8699);
         // The index record carries the receive time, unlike the picture's MessageTime, which
         // comes from the log seconds.
         EXPECT_DOUBLE_EQ(r.DateTime, kAt10);
         EXPECT_EQ(r.Value, static_cast<float>(18500.75));
         EXPECT_EQ(r.High, 18600.0f);
         EXPECT_EQ(r.Low, 18400.0f);
         EXPECT_EQ(r.Open, 18450.0f);
         EXPECT_EQ(r.Close, static_cast<float>(18300.5));
         // Eight updates per index, in a fixed order the indexes below rely on.
         ASSERT_EQ(h.fields.size(), 8u);
         EXPECT_EQ(h.fields[4].code, "LR");
         EXPECT_EQ(h.fields[4].token, 20000);
         // Value 18500.75 times 10000; the update goes out under token 20000 while the record
         // keeps scrip 8699.
         EXPECT_EQ(h.fields[4].value, 185007500);
         EXPECT_EQ(h.fields[7].code, "MC");
         // The last integer is scaled by 10000 directly, without the division by 100 the prices
         // get.
         EXPECT_EQ(h.fields[7].value, int64_t{987654} * 10000);
       }},
      {"IndustryIndices7203", 7203,
       [] {
         BE d;
         // Count 2, then each entry as a 15-byte name and a signed 32-bit value; the negative
         // second value checks signed decoding in the log line.
         d.u16(2).text("BANKS", 15).i32(4321).text("AUTOS", 15).i32(-5);
         return d.b;
       },
       [](Harness& h) {
         EXPECT_EQ(h.LogLinesWith(" 7203 BANKS 4321"), 1);
         EXPECT_EQ(h.LogLinesWith(" 7203 AUTOS -5"), 1);
         // This code only logs; it must reach none of the callbacks.
         EXPECT_TRUE(h.pictures.empty() && h.indices.empty() && h.fields.empty());
       }},
      {"Ticker7202", 7202,
       [] {
         BE d;
         // Count 1, token 1003, a 16-bit field, then price 55050, quantity 300 and an index value
         // 1850075.
         d.u16(1).u16(1003).u16(4).i32(55050).i32(300).i32(1850075);
         return d.b;
       },
       [](Harness& h) {
         ASSERT_EQ(h.fields.size(), 3u);
         EXPECT_EQ(h.fields[0].code, "FP");
         EXPECT_EQ(h.fields[0].token, 1003);
         EXPECT_EQ(h.fields[0].value, int64_t{55050} * 10000);  // not divided by 100
         EXPECT_EQ(h.fields[1].code, "FQ");
         // Quantity 300 times 10000.
         EXPECT_EQ(h.fields[1].value, 3000000);
         EXPECT_EQ(h.fields[2].code, "MI");
         EXPECT_EQ(h.fields[2].token, 20000);
         // The index value, unlike the price, is divided by 100: 1850075 gives 18500.75, times
         // 10000 is 185007500, under token 20000.
         EXPECT_EQ(h.fields[2].value, 185007500);
         EXPECT_EQ(h.fields[0].source, 'T');
       }},
      {"MarketWatch7201", 7201,
       [] {
         BE d;
         d.u16(1).u16(1004);
         // One record for token 1004 with three levels, each a 16-bit word and six 32-bit values;
         // only the first level's numbers reach the checks.
         for (int l = 0; l < 3; ++l) d.u16(0).i32(10 + l).i32(50000 + l).i32(20 + l).i32(50100 + l).i32(50050).i32(0);
         return d.b;
       },
       [](Harness& h) {
         ASSERT_EQ(h.fields.size(), 5u);
         EXPECT_EQ(h.fields[0].code, "B1");
         // B1 is the first level's second value 50000 hundredths times 100, and M1 below is its
         // first value 10 times 10000.
         EXPECT_EQ(h.fields[0].value, 5000000);
         EXPECT_EQ(h.fields[1].code, "M1");
         EXPECT_EQ(h.fields[1].value, 100000);
         EXPECT_EQ(h.fields[2].code, "O1");
         EXPECT_EQ(h.fields[3].code, "N1");
         EXPECT_EQ(h.fields[4].code, "LR");
         // Source 'R' tags these updates apart from the 'M' and 'T' ones.
         EXPECT_EQ(h.fields[4].source, 'R');
       }},
      {"GeneralMessage6501", 6501, [] { return GeneralData("SYS", "  Trading hours extended  "); },
       [](Harness& h) {
         // The message's surrounding blanks are trimmed and the line is written as quoted
         // comma-separated fields led by the receive time and ending in CR LF.
         EXPECT_NE(h.News().find("\"10:00:00\",\"SYS\",\"Trading hours extended\"\r\n"), std::string::npos);
       }},
      {"NormalOpen6511", 6511, [] { return StatusData(0, "Market is open"); },
       [](Harness& h) {
         ASSERT_EQ(h.statuses.size(), 1u);
         EXPECT_EQ(h.statuses[0].exch, 'N');
         // Market type 0 with 6511 gives the normal-open name; 10000 here against 0 for the
         // pre-open end below marks start and end.
         EXPECT_EQ(h.statuses[0].name, "nse.normal.open.");
         EXPECT_EQ(h.statuses[0].value, 10000);
         // The log line holds the log time, the code, the market type padded to width and the
         // text.
         EXPECT_EQ(h.LogLinesWith(" MarketStatus 10:00:00 6511   0 Market is open"), 1);
         EXPECT_NE(h.News().find("\"Status\",\"Market is open\""), std::string::npos);
       }},
      {"AuctionClose6521", 6521, [] { return StatusData(3, "Auction closed"); },
       [](Harness& h) {
         ASSERT_EQ(h.statuses.size(), 1u);
         // Market type 3 switches the name to the auction family.
         EXPECT_EQ(h.statuses[0].name, "nse.auction.close.");
       }},
      {"PreOpen6531", 6531, [] { return StatusData(0, "Pre-open"); },
       [](Harness& h) {
         ASSERT_EQ(h.statuses.size(), 1u);
         EXPECT_EQ(h.statuses[0].name, "nse.normal.preopen.");
         EXPECT_EQ(h.statuses[0].value, 10000);
       }},
      {"PreOpenEnd6571", 6571, [] { return StatusData(0, "Pre-open ended"); },
       [](Harness& h) {
         ASSERT_EQ(h.statuses.size(), 1u);
         EXPECT_EQ(h.statuses[0].name, "nse.normal.preopen.");
         // Pre-open end reuses the pre-open name with value 0, so a consumer tells start from end
         // by the value alone.
         EXPECT_EQ(h.statuses[0].value, 0);
       }},
      {"AuctionStatus6581", 6581, [] { return AuctionData("Auction 12 started"); },
       [](Harness& h) { EXPECT_NE(h.News().find("\"AuctionStatus\",\"Auction 12 started\""), std::string::npos); }},
  };
  return cases;
}

class EveryCode : public testing::TestWithParam<std::tuple<CodeCase, bool>> {};

TEST_P(EveryCode, DecodesItsLayout) {
  const auto& [c, compressed] = GetParam();
  Harness h;
  // Market watch decoding is off by default, so the table's 7201 case needs this switch; the other
  // codes ignore it.
  h.parser.parse_round_robin = true;
  h.FeedMessage(c.code, c.data(), compressed);
  // Per-code count, last code and an empty buffer show the message was consumed whole in both
  // framing forms.
  EXPECT_EQ(h.parser.MessagesWithCode(c.code), 1u);
  EXPECT_EQ(h.parser.LastCode(), c.code);
  // Any TransCode line would mean the code fell to the unknown branch.
  EXPECT_EQ(h.LogLinesWith("TransCode"), 0);
  EXPECT_EQ(h.parser.Buffered(), 0);
  // Exactly one end-of-block signal per block, whatever the code.
  EXPECT_EQ(h.signals, std::vector<std::string>{"NSE datapacket.over."});
  c.check(h);
}

// Every code runs twice, plain and compressed, and the generated test name appends the form.
INSTANTIATE_TEST_SUITE_P(NseCash, EveryCode, testing::Combine(testing::ValuesIn(CodeCases()), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Compressed" : "Plain");
                         });

// Codes read and dropped or ignored: counted, nothing else.
class QuietCode : public testing::TestWithParam<int> {};

TEST_P(QuietCode, IsCountedAndProducesNothing) {
  Harness h;
  // 300 filler bytes are enough for each of these codes; they must be counted per code without
  // being treated as unknown.
  h.FeedMessage(static_cast<int16_t>(GetParam()), Bytes(300, 0x41));
  EXPECT_EQ(h.parser.MessagesWithCode(GetParam()), 1u);
  EXPECT_EQ(h.parser.UnknownCodes(), 0u);
  EXPECT_TRUE(h.pictures.empty() && h.indices.empty() && h.fields.empty() && h.statuses.empty());
  EXPECT_EQ(h.LogLinesWith("TransCode"), 0);
}

INSTANTIATE_TEST_SUITE_P(NseCash, QuietCode, testing::Values(6541, 6582, 7200, 7210, 7305, 7320));

TEST(ParserNSECM, UnknownCodeIsLoggedWithItsLengths) {
  Harness h;
  h.FeedMessage(9999, Bytes{1, 2, 3, 4});
  // MS is the whole message size, 40 header bytes plus 4 data bytes; DS is the data size alone.
  EXPECT_EQ(h.LogLinesWith(" TransCode 9999 MS 44 DS 4"), 1);
  EXPECT_EQ(h.parser.UnknownCodes(), 1u);
  EXPECT_EQ(h.parser.Messages(), 1u);
}

TEST(ParserNSECM, SwitchesOffSkipTheirMessages) {
  Harness h;
  // With both switches off the messages are still counted but give neither pictures nor field
  // updates.
  h.parser.parse_mbp = false;
  h.parser.parse_ticker = false;
  h.FeedMessage(7208, MbpData({FullRecord()}));
  BE ticker;
  ticker.u16(1).u16(1003).u16(4).i32(1).i32(1).i32(1);
  h.FeedMessage(7202, ticker.b);
  BE watch;
  watch.u16(1).zeros(80);
  h.FeedMessage(7201, watch.b);  // round robin is off at start
  EXPECT_TRUE(h.pictures.empty());
  EXPECT_TRUE(h.fields.empty());
  EXPECT_EQ(h.parser.Messages(), 3u);
}

// ---------------------------------------------------------------- framing and message edge cases

TEST(ParserNSECM, TwoRecordsGiveTwoPicturesAndOneSignal) {
  // Two records in one message in one block.
  Harness h;
  Mbp a = FullRecord(), b = FullRecord();
  b.token = 1008;
  h.FeedMessage(7208, MbpData({a, b}));
  ASSERT_EQ(h.pictures.size(), 2u);
  EXPECT_EQ(h.pictures[0].Token, 1007);
  EXPECT_EQ(h.pictures[1].Token, 1008);
  // The signal is per block, not per record.
  EXPECT_EQ(h.signals.size(), 1u);
  EXPECT_EQ(h.parser.Buffered(), 0);
}

TEST(ParserNSECM, MarketByPriceWaitsForTheOpenAt0908) {
  Harness h;
  const TDateTime early = EncodeDateTime(2026, 12, 14, 9, 7, 59);
  const int32_t log_early = NseTime(2026, 12, 14, 9, 7, 59);
  // At 09:07:59 the picture is dropped; a 6511 status opens the market and the next message at the
  // same early time is accepted.
  h.Feed(Packet({Plain(Message(7208, log_early, MbpData({FullRecord()})))}), early);
  EXPECT_TRUE(h.pictures.empty());
  EXPECT_FALSE(h.parser.MarketOpen());
  h.Feed(Packet({Plain(Message(6511, log_early, StatusData(0, "open")))}), early);
  EXPECT_TRUE(h.parser.MarketOpen());
  h.Feed(Packet({Plain(Message(7208, log_early, MbpData({FullRecord()})))}), early);
  EXPECT_EQ(h.pictures.size(), 1u);
}

TEST(ParserNSECM, TheGateFollowsTheLogTimeNotTheReceiveTime) {
  Harness h;
  // Received at 10:00 but stamped 09:08:00 by the exchange: open.
  h.FeedMessage(7208, MbpData({FullRecord()}), false, NseTime(2026, 12, 14, 9, 8, 0));
  // Exactly 09:08:00 is accepted, so the gate's bound is inclusive.
  EXPECT_EQ(h.pictures.size(), 1u);
}

TEST(ParserNSECM, BadHeaderRejectsTheWholeBuffer) {
  Harness h;
  BE block;
  // The header claims 5 records with length 0; with 100 padding bytes the block is 106 bytes, all
  // counted as rejected.
  block.u16(0).u16(5).u16(0).zeros(100);
  h.Feed(block.b);
  EXPECT_EQ(h.LogLinesWith(" CheckHeader Records 5 Length 0"), 1);
  EXPECT_EQ(h.parser.Rejected(), 106u);
  EXPECT_EQ(h.parser.Buffered(), 0);
  // Even a rejected block ends with one signal.
  EXPECT_EQ(h.signals.size(), 1u);
}

TEST(ParserNSECM, IncompleteCompressedSubPacketIsLeftToTheUnitRule) {
  Harness h;
  BE block;
  block.u16(0).u16(1).u16(300).zeros(194);  // 200 bytes buffered
  h.Feed(block.b);
  // The log reports complen 300 against DataSize 200; the sub-packet cannot complete and the
  // buffer is still emptied.
  EXPECT_EQ(h.LogLinesWith(" Record1 error complen 300 DataSize 200"), 1);
  EXPECT_EQ(h.parser.Buffered(), 0);
}

TEST(ParserNSECM, CompressedSubPacketOfAnotherMarketIsSkipped) {
  Harness h;
  const Bytes m = Message(7208, kLog10, MbpData({FullRecord()}));
  // The compressed copy carries market type 2 and is skipped with a log line; the plain copy after
  // it still produces a picture.
  h.Feed(Packet({Compressed(m, 2), Plain(m)}));
  EXPECT_EQ(h.LogLinesWith(" compData wrong markettype 2"), 1);
  EXPECT_EQ(h.pictures.size(), 1u);  // the next sub-packet still parsed
}

TEST(ParserNSECM, PlainSubPacketsAreNotCheckedForMarketType) {
  Harness h;
  // Market type 2 on a plain sub-packet is accepted without a check.
  h.Feed(Packet({Plain(Message(7208, kLog10, MbpData({FullRecord()})), 2)}));
  EXPECT_EQ(h.pictures.size(), 1u);
}

// Looks a counter up by name; a missing name records a failure and returns -1 so the caller's
// comparison also fails.
double CounterOf(const Component& c, const std::string& name) {
  for (const auto& counter : c.Counters())
    if (counter.name == name) return counter.get();
  ADD_FAILURE() << "no counter " << name;
  return -1;
}

// An index with no scrip number of its own would share scrip 0 (or another
// index's number) with others: it is dropped and counted.
struct IndexNameCase {
  const char* name;
  int32_t scrip;  // 0: dropped
};

class IndexNames : public testing::TestWithParam<IndexNameCase> {};

TEST_P(IndexNames, MapToTheirOwnScripNumbersOrAreDropped) {
  const IndexNameCase& c = GetParam();
  Harness h;
  h.FeedMessage(7207, IndexData({{c.name, 500000}}));
  // Scrip 0 in the table marks a name expected to be dropped.
  const bool known = c.scrip != 0;
  ASSERT_EQ(h.indices.size(), known ? 1u : 0u);
  if (known) {
    EXPECT_EQ(h.indices[0].ScripNo, c.scrip);
  }
  EXPECT_EQ(h.parser.UnknownIndices(), known ? 0u : 1u);
  EXPECT_EQ(CounterOf(h.parser, "UnknownIndex"), known ? 0 : 1);
  // A dropped name is logged by name; a mapped name leaves no log line.
  EXPECT_EQ(h.LogLinesWith(c.name), known ? 0 : 1);
}

// The lowercase name with a trailing blank still maps to its number.
INSTANTIATE_TEST_SUITE_P(NseCash, IndexNames,
                         testing::Values(IndexNameCase{"cnx it ", 51316}, IndexNameCase{"BANK NIFTY", 35466},
                                         IndexNameCase{"CNX 200", 1071131},
                                         // "CNX 200" holds its number first
                                         IndexNameCase{"CNX DIVIDEND OPPT", 0},
                                         IndexNameCase{"NIFTY NEXT 99", 0}, IndexNameCase{"Nifty 50", 0}));

TEST(ParserNSECM, AnUnknownIndexIsLoggedOnceADayAndCountedEveryTime) {
  Harness h;
  // Each message has one unknown and one known index: three messages give three records and three
  // unknown counts but only one log line.
  for (int i = 0; i < 3; ++i) h.FeedMessage(7207, IndexData({{"Nifty Bank", 100}, {"CNX IT", 100}}));
  EXPECT_EQ(h.parser.UnknownIndices(), 3u);
  EXPECT_EQ(h.indices.size(), 3u);
  EXPECT_EQ(h.LogLinesWith("Nifty Bank"), 1);
  // kAt10 + 1 is the next day: the unknown name is logged again while the count keeps rising.
  h.Feed(Packet({Plain(Message(7207, kLog10, IndexData({{"Nifty Bank", 100}})))}), kAt10 + 1);
  EXPECT_EQ(h.parser.UnknownIndices(), 4u);
  EXPECT_EQ(h.LogLinesWith("Nifty Bank"), 2);
}

TEST(ParserNSECM, SevenIndicesAtMostAndEightIsIgnored) {
  Harness h;
  const std::vector<Index> eight(8, Index{"CNX IT", 100});
  // Eight entries exceed the limit, so the whole message is ignored, known names included.
  h.FeedMessage(7207, IndexData(eight));
  EXPECT_TRUE(h.indices.empty());
  EXPECT_TRUE(h.fields.empty());
  h.FeedMessage(7207, IndexData(std::vector<Index>(7, Index{"CNX IT", 100})));
  EXPECT_EQ(h.indices.size(), 7u);
}

struct LeftoverCase {
  bool clear_remaining;
  int removed_lines;
  uint32_t rejected;
};

class Leftovers : public testing::TestWithParam<LeftoverCase> {};

TEST_P(Leftovers, ThirtyBytesAfterAPacket) {
  Harness h;
  // The switch decides what happens to bytes trailing the last whole packet.
  h.parser.clear_remaining = GetParam().clear_remaining;
  Bytes block = Packet({Plain(Message(7208, kLog10, MbpData({FullRecord()})))});
  // 30 filler bytes after one complete packet.
  block.insert(block.end(), 30, 0xEE);
  h.Feed(block);
  EXPECT_EQ(h.pictures.size(), 1u);
  // With the switch on the filler goes silently and uncounted; off, it is logged as removed and
  // counted in Rejected.
  EXPECT_EQ(h.LogLinesWith(" Removed 30"), GetParam().removed_lines);
  EXPECT_EQ(h.parser.Rejected(), GetParam().rejected);
  EXPECT_EQ(h.parser.Buffered(), 0);
}

INSTANTIATE_TEST_SUITE_P(NseCash, Leftovers,
                         testing::Values(LeftoverCase{true, 0, 0}, LeftoverCase{false, 1, 30}));

TEST(ParserNSECM, LeftoverAbove512KeepsWholeUnitsFromTheBack) {
  Harness h;
  // A packet of exactly 1024 bytes: a 7208 message of four records padded out.
  Mbp m = FullRecord();
  Bytes data = MbpData({m, m, m, m});
  // 1024 minus the 6-byte packet header, 8-byte sub-packet header and 40-byte message header
  // leaves 970 data bytes.
  data.resize(1024 - 6 - 8 - 40, 0);
  const Bytes second = Packet({Plain(Message(7208, kLog10, data))});
  ASSERT_EQ(second.size(), 1024u);
  Bytes block = Packet({Plain(Message(7208, kLog10, MbpData({m})))});
  // 76 filler bytes plus the 1024-byte packet give the 1100 leftover bytes.
  block.insert(block.end(), 76, 0xFF);  // 1100 bytes left after the first packet
  block.insert(block.end(), second.begin(), second.end());
  h.Feed(block);
  // One picture from the first packet and four from the 1024-byte packet recovered from the
  // leftover.
  EXPECT_EQ(h.pictures.size(), 5u);
  EXPECT_EQ(h.parser.Buffered(), 0);
  // The 76 filler bytes are not counted as rejected.
  EXPECT_EQ(h.parser.Rejected(), 0u);
}

TEST(ParserNSECM, LogViewStaysShort) {
  Harness h;
  for (int i = 0; i < 40; ++i) {
    BE block;
    // Each block fails the header check and adds a log line.
    block.u16(0).u16(9).u16(0).zeros(60);
    h.Feed(block.b);
    // Checked after every block: the view never grows past 21 lines across 40 failures.
    EXPECT_LE(h.parser.Log().Lines().size(), 21u);
  }
}

TEST(ParserNSECM, ShortAndOvercountedMessagesReadOnlyWhatIsThere) {
  Harness h;
  // Three records announced, two present: two pictures, one short-message count.
  h.FeedMessage(7208, MbpData({FullRecord(), FullRecord()}, 3));
  EXPECT_EQ(h.pictures.size(), 2u);
  EXPECT_EQ(h.parser.ShortMessages(), 1u);
  // A status message cut short: skipped, logged under its code.
  h.FeedMessage(6511, Bytes(100, 'x'));
  EXPECT_TRUE(h.statuses.empty());
  EXPECT_EQ(h.parser.ShortMessages(), 2u);
  // 100 bytes against the 257 the status layout needs.
  EXPECT_EQ(h.LogLinesWith(" 6511 short message: 100 bytes of 257"), 1);
}

TEST(ParserNSECM, BrokenSubPacketsNeverStopTheNextDatagram) {
  Harness h;
  struct Broken {
    const char* what;
    Bytes block;
    const char* logged;
  };
  BE bad_lzo;
  // Compressed length 60 followed by 60 bytes that do not decompress.
  bad_lzo.u16(0).u16(1).u16(60);
  for (int i = 0; i < 60; ++i) bad_lzo.u8(static_cast<uint8_t>(0xF0 + i % 16));
  BE short_header;
  // A plain sub-packet whose message header declares length 30, below the 40-byte header.
  short_header.u16(0).u16(1).u16(0).u8(4).zeros(7).bytes(Message(7208, kLog10, {}, 30));
  BE second_too_long;
  second_too_long.bytes(Packet({Plain(Message(6541, kLog10, {}))}));
  second_too_long.b[3] = 2;                  // two sub-packets announced
  second_too_long.u16(600).zeros(10);        // the second claims 600 bytes
  BE data_missing;
  // Declared length 1000 with no data: 960 data bytes expected and 0 present.
  data_missing.u16(0).u16(1).u16(0).u8(4).zeros(7).bytes(Message(7208, kLog10, {}, 1000));
  const std::vector<Broken> cases = {
      {"garbage LZO", bad_lzo.b, " Record1 Error : "},
      {"message length below 40", short_header.b, " Record1 wrong MessageHeader.Length 30"},
      {"second length above 512", second_too_long.b, " Record2 Bad complen 600"},
      {"message data missing", data_missing.b, " Record1 short data 960 DataSize 0"},
      {"a datagram of one byte", Bytes(1, 0), " ShortBlock 1 bytes dropped"},
      {"a datagram of seven bytes", Bytes(7, 1), " ShortBlock 7 bytes dropped"},
  };
  // The log is cleared per case so each expected line is counted alone, and a good compressed
  // message follows each broken block to show parsing resumes.
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    h.parser.Log().Clear();
    h.Feed(c.block);
    EXPECT_EQ(h.LogLinesWith(c.logged), 1);
    EXPECT_EQ(h.parser.Buffered(), 0);
    const size_t before = h.pictures.size();
    h.FeedMessage(7208, MbpData({FullRecord()}), true);
    EXPECT_EQ(h.pictures.size(), before + 1);
  }
  // Only the garbage compressed case counts as a decompression failure, and only the 1- and 7-byte
  // datagrams as short blocks.
  EXPECT_EQ(h.parser.DecompressFailures(), 1u);
  EXPECT_EQ(h.parser.ShortBlocks(), 2u);
}

TEST(ParserNSECM, DecompressedOutputIsBoundedByItsArea) {
  Harness h;
  // 512 compressed bytes may expand to 5120 at most; a message that needs more fails.
  Bytes big(20000, 0);
  const Bytes m = Message(7210, kLog10, big);
  SubPacket s = Compressed(m);
  // The compressed body must fit the 512-byte sub-packet bound, so the failure comes from the
  // output bound alone.
  ASSERT_LE(s.body.size(), 512u);
  h.Feed(Packet({s}));
  EXPECT_EQ(h.parser.DecompressFailures(), 1u);
  // A failed decompression counts nothing for the code inside it.
  EXPECT_EQ(h.parser.MessagesWithCode(7210), 0u);
}

TEST(ParserNSECM, NegativeLogTimeIsLoggedAndStillParsed) {
  Harness h;
  // Log time -5 is logged but the status is still delivered.
  h.FeedMessage(6511, StatusData(0, "open"), false, -5);
  EXPECT_EQ(h.LogLinesWith(" Parse 6511 Bad LogTime"), 1);
  EXPECT_EQ(h.statuses.size(), 1u);
}

TEST(ParserNSECM, RawDumpKeepsEveryBlockWithItsHeader) {
  Harness h;
  // With raw dumping on, each block is appended to the dump file behind a 16-byte header.
  h.parser.SetSaveRaw(true);
  const Bytes block = Packet({Plain(Message(6541, kLog10, {}))});
  h.Feed(block);
  h.Feed(block);
  const std::string raw = ReadFileText(MapPath(h.parser.RawDump().FileNameField()));
  ASSERT_EQ(raw.size(), 2 * (16 + block.size()));
  // Each saved block starts with this four-byte marker.
  EXPECT_EQ(raw.substr(0, 4), "BBSW");
  EXPECT_EQ(raw.substr(16, block.size()), std::string(block.begin(), block.end()));
  // The file name carries the CM prefix and the receive date and time.
  EXPECT_NE(h.parser.RawDump().FileNameField().find("CM20261214.1000.dat"), std::string::npos);
  TFormParserNSECM again;
  EXPECT_TRUE(again.SaveRaw());  // "CMSaveRaw" keeps the switch
}

}  // namespace
