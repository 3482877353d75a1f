// The NSE F&O and currency-futures parsers: every message layout decoded
// byte for byte (plain and compressed), and the framing differences of
// each feed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parsers/NSEDerivFixtures.h"
#include "parsers/ParserNSECurFut.h"
#include "parsers/ParserNSEFOMay07.h"
#include "store/TickTesting.h"
#include "support/UtilsDir.h"
#include "testing/TempDir.h"

using namespace derivfix;
using nsefix::Compressed;
using nsefix::NseTime;
using nsefix::Packet;
using nsefix::Plain;
using nsefix::StatusCall;
using nsefix::SubPacket;

namespace {

// Receive time for every block unless a test passes another, matching the harness's frozen clock.
const TDateTime kAt10 = EncodeDateTime(2026, 12, 14, 10, 0, 0);
// The same instant in exchange log seconds, written into message headers.
const int32_t kLog10 = NseTime(2026, 12, 14, 10, 0, 0);

// Selects which parser a harness builds: FO for the F&O parser, CF for the currency-futures
// parser; Feed is the short alias used in tables.
enum class FeedKind { FO, CF };
using Feed = FeedKind;
// Prints the kind so parameter values read clearly in failing test output.
std::ostream& operator<<(std::ostream& os, Feed f) { return os << (f == Feed::FO ? "FO" : "CF"); }

struct FieldCall {
  char exch;
  int32_t token;
  std::string code;
  int64_t value;
  TDateTime time;
  char source;
};
// One open-interest callback: range is true only for the F&O range callback, and the plain
// callback stores 0 for high and low.
struct OICall {
  int32_t token, oi, high, low;
  TDateTime time;
  bool range;
};

// Owns one parser, chosen by the feed kind, and reaches it through the shared derivatives base so
// switches, counters, log and field updates are tested alike.
struct Harness {
  TempDataRoot root;
  FrozenClock clock{kAt10};
  FeedKind feed;
  std::unique_ptr<TFormParserNSEFO> fo;
  std::unique_ptr<TFormParserNSECurFut> cf;
  TNSEDerivativesParser* parser = nullptr;
  std::vector<TNSEMarketPicture> fo_pictures;
  std::vector<TIMLUsableMarketPicture> cf_pictures;
  std::vector<TNSECFOrderCounts> cf_counts;
  std::vector<OICall> oi;
  std::vector<FieldCall> fields;
  std::vector<StatusCall> statuses;

  explicit Harness(FeedKind f) : feed(f) {
    // Only the F&O parser has a range callback; its pictures use the same record type as the cash
    // feed.
    if (f == FeedKind::FO) {
      fo = std::make_unique<TFormParserNSEFO>();
      parser = fo.get();
      fo->OnMarketPicture.Set([this](const TNSEMarketPicture& p) { fo_pictures.push_back(p); });
      fo->OnOpenInterestRange.Set([this](int32_t t, int32_t v, int32_t h, int32_t l, TDateTime at) {
        oi.push_back({t, v, h, l, at, true});
      });
    } else {
      // The currency parser hands a different picture type plus a separate record of per-level
      // order counts.
      cf = std::make_unique<TFormParserNSECurFut>();
      parser = cf.get();
      cf->OnMarketPicture.Set([this](const TIMLUsableMarketPicture& p, const TNSECFOrderCounts& c) {
        cf_pictures.push_back(p);
        cf_counts.push_back(c);
      });
    }
    // Callbacks common to both parsers are set through the base pointer after the kind-specific
    // ones.
    parser->OnOpenInterest.Set([this](int32_t t, int32_t v, TDateTime at) { oi.push_back({t, v, 0, 0, at, false}); });
    parser->OnFieldUpdate.Set([this](char e, int32_t token, std::string_view code, int64_t v, TDateTime at, char src,
                                     const void*) { fields.push_back({e, token, std::string(code), v, at, src}); });
    nsefix::RecordStatuses(*parser, statuses);
  }
  // The message header is 40 bytes on F&O and 38 on currency, which shifts every message size
  // reported in the logs.
  size_t HeaderSize() const { return feed == FeedKind::FO ? 40 : 38; }
  // Market type each feed expects in sub-packet headers; tests pass other values to check
  // rejection.
  uint8_t MarketType() const { return feed == FeedKind::FO ? 2 : 6; }
  Bytes Msg(int16_t code, const Bytes& data, int32_t log_time = kLog10) const {
    return Message(HeaderSize(), code, log_time, data);
  }
  SubPacket Sub(const Bytes& message, bool compressed) const {
    return compressed ? Compressed(message, MarketType()) : Plain(message, MarketType());
  }
  void Send(const Bytes& block, TDateTime at = kAt10) {
    // The span is a non-owning view over the vector, which stays alive for the call.
    parser->ProcessBlock("UDP", 1, at, std::span<const uint8_t>(block.data(), block.size()));
  }
  // One message in one sub-packet of one packet, tagged with this feed's market type.
  void FeedMessage(int16_t code, const Bytes& data, bool compressed = false, int32_t log_time = kLog10) {
    Send(Packet({Sub(Msg(code, data, log_time), compressed)}));
  }
  int LogLinesWith(const std::string& text) const { return nsefix::LinesWith(parser->Log().Lines(), text); }
  // Each feed writes its own day news file.
  std::string News() const {
    const char* name = feed == FeedKind::FO ? "NSEFO.txt" : "NSECF.txt";
    return ReadFileText(MapPath("\\pelmora\\logs\\" + FormatDateTime("yymmdd.", kAt10) + name));
  }
  const FieldCall* FindField(const std::string& code) const {
    for (const FieldCall& f : fields)
      if (f.code == code) return &f;
    return nullptr;
  }
  // Counts whichever picture vector this feed fills.
  size_t Pictures() const { return feed == FeedKind::FO ? fo_pictures.size() : cf_pictures.size(); }
};

// Expected picture time: the exchange epoch plus the log seconds converted to days.
const TDateTime kMessageTime = EncodeDateTime(1980, 1, 1) + kLog10 / 86400.0;

// A record whose every field has its own value; prices in the feed's unit.
Mbp FullRecord(int32_t unit) {
  // Unit 1 gives hundredths for F&O and 1000 gives ten-millionths for currency, so the same
  // numbers scale to either feed.
  Mbp m;
  m.token = 123456789;  // above 16 bits: the token is 32-bit
  m.volume = 1500;
  m.ltp = 12345 * unit;
  m.ltq = 25;
  m.ltt = NseTime(2026, 12, 14, 9, 59, 58);
  m.avg = 12340 * unit;
  for (int i = 0; i < 5; ++i) {
    m.bid[i] = {100 + i, (12340 - i) * unit, static_cast<int16_t>(3 + i)};
    m.offer[i] = {200 + i, (12350 + i) * unit, static_cast<int16_t>(7 + i)};
  }
  m.total_buy = 12345.6;
  m.total_sell = 777.4;
  m.close = 12000 * unit;
  m.open = 12105 * unit;
  m.high = 12400 * unit;
  m.low = 11990 * unit;
  return m;
}

// ---------------------------------------------------------------- one case per message, both paths

struct CodeCase {
  const char* name;
  Feed feed;
  int16_t code;
  std::function<Bytes()> data;
  std::function<void(Harness&)> check;
};
// Prints the case name for readable parameter output.
std::ostream& operator<<(std::ostream& os, const CodeCase& c) { return os << c.name; }

// Static table so ValuesIn sees stable data; each case names its feed and is run plain and
// compressed.
const std::vector<CodeCase>& CodeCases() {
  static const std::vector<CodeCase> cases = {
      {"FOMarketByPrice", Feed::FO, 7208, [] { return MbpData({FullRecord(1)}); },
       [](Harness& h) {
         ASSERT_EQ(h.fo_pictures.size(), 1u);
         const TNSEMarketPicture& p = h.fo_pictures[0];
         EXPECT_EQ(p.RecordLetter, 'M');
         EXPECT_EQ(p.Exchange, 'F');
         EXPECT_EQ(p.Token, 123456789);
         EXPECT_DOUBLE_EQ(p.MessageTime, kMessageTime);
         // F&O prices divide by 100: 12000 gives 120.0 and 12105 gives 121.05.
         EXPECT_EQ(p.Close, 120.0f);
         EXPECT_EQ(p.Open, static_cast<float>(121.05));
         EXPECT_EQ(p.High, 124.0f);
         EXPECT_EQ(p.Low, static_cast<float>(119.9));
         EXPECT_EQ(p.LastTradedPrice, static_cast<float>(123.45));
         EXPECT_EQ(DateTimeToTickTime(p.LastTradeTime), DateTimeToTickTime(EncodeDateTime(2026, 12, 14, 9, 59, 58)));
         EXPECT_EQ(p.LastTradeQty, 25);
         EXPECT_EQ(p.Volume, 1500);
         // Average 12340 hundredths is 123.40 rupees; times volume 1500 is 185100, times 10000
         // gives 1851000000.
         EXPECT_EQ(p.TradedValue, int64_t{12340} * 1500 * 100);
         EXPECT_EQ(p.AveragePrice, static_cast<float>(123.40));
         EXPECT_EQ(p.TotalBuyQty, 12346);
         EXPECT_EQ(p.TotalSellQty, 777);
         for (int i = 0; i < 5; ++i) {
           EXPECT_EQ(p.BidQty[i], 100 + i);
           EXPECT_EQ(p.BidPrice[i], static_cast<float>((12340 - i) / 100.0));
           EXPECT_EQ(p.BidOrders[i], 3 + i);
           EXPECT_EQ(p.OfferPrice[i], static_cast<float>((12350 + i) / 100.0));
           EXPECT_EQ(p.OfferQty[i], 200 + i);
           EXPECT_EQ(p.OfferOrders[i], 7 + i);
         }
         EXPECT_EQ(h.fields.size(), 16u);
         ASSERT_TRUE(h.FindField("LR"));
         EXPECT_EQ(h.FindField("LR")->exch, 'F');
         // Last price 123.45 times 10000; the PC update below carries close 120.0 times 10000.
         EXPECT_EQ(h.FindField("LR")->value, 1234500);
         EXPECT_EQ(h.FindField("PC")->value, 1200000);
       }},
      {"CFMarketByPrice", Feed::CF, 7208,
       [] {
         Mbp m = FullRecord(1000);  // ten-millionths: 12345 x 1000 is 1.2345 rupees
         m.bid[2].orders = static_cast<int16_t>(40000);  // read as an unsigned count
         return MbpData({m});
       },
       [](Harness& h) {
         ASSERT_EQ(h.cf_pictures.size(), 1u);
         const TIMLUsableMarketPicture& p = h.cf_pictures[0];
         EXPECT_EQ(p.Kind, 'M');
         EXPECT_EQ(p.Zero, 0);
         EXPECT_EQ(p.Exchange, 'F');
         EXPECT_EQ(p.ScripCode, 123456789);
         EXPECT_DOUBLE_EQ(p.Time, kMessageTime);
         EXPECT_EQ(p.PrevClose, static_cast<float>(1.2));
         EXPECT_EQ(p.Open, static_cast<float>(1.2105));
         EXPECT_EQ(p.High, static_cast<float>(1.24));
         EXPECT_EQ(p.Low, static_cast<float>(1.199));
         EXPECT_EQ(p.LastRate, static_cast<float>(1.2345));
         EXPECT_EQ(p.CarriedQty, 25);
         EXPECT_EQ(p.TotalQty, 1500);
         EXPECT_EQ(p.Turnover, int64_t{12340000} * 1500);  // 1.234 x 1000 x 1500 rupees, x 10000
         EXPECT_EQ(p.Trades, 0);
         EXPECT_EQ(p.AvgRate, static_cast<float>(1.234));
         EXPECT_EQ(p.TotalBuy, 12346);
         EXPECT_EQ(p.TotalSell, 777);
         // The test expects limits of 0 and a blank flag for this record.
         EXPECT_EQ(p.LowerLimit, 0.0f);
         EXPECT_EQ(p.UpperLimit, 0.0f);
         EXPECT_EQ(p.Flag, ' ');
         for (int i = 0; i < 5; ++i) {
           EXPECT_EQ(p.BidQty[i], 100 + i);
           EXPECT_EQ(p.BidRate[i], static_cast<float>((12340 - i) * 1000 / 1e7));
           EXPECT_EQ(p.OfferRate[i], static_cast<float>((12350 + i) * 1000 / 1e7));
           EXPECT_EQ(p.OfferQty[i], 200 + i);
           // Order counts arrive in the separate record; level 2 shows 40000, so the 16-bit count
           // is read unsigned.
           EXPECT_EQ(h.cf_counts[0].Bid[i], i == 2 ? 40000 : 3 + i);
           EXPECT_EQ(h.cf_counts[0].Offer[i], 7 + i);
         }
         // Field updates under "U": prices as the exchange's integer, depth ten times it.
         ASSERT_TRUE(h.FindField("LR"));
         EXPECT_EQ(h.FindField("LR")->exch, 'U');
         // 12345000 is the record's raw last price, not rescaled.
         EXPECT_EQ(h.FindField("LR")->value, 12345000);
         EXPECT_EQ(h.FindField("B1")->value, 123400000);
       }},
      {"FOOpenInterestOf20Bytes", Feed::FO, 7130,
       [] {
         Bytes d = OIData({{35001, 5000}, {35002, 0}});
         d.insert(d.end(), {1, 2, 3, 4});  // a partial record is not one
         return d;
       },
       [](Harness& h) {
         // Two whole records give two plain open-interest calls; the trailing 4 bytes produce
         // nothing.
         ASSERT_EQ(h.oi.size(), 2u);
         EXPECT_EQ(h.oi[0].token, 35001);
         EXPECT_EQ(h.oi[0].oi, 5000);
         EXPECT_FALSE(h.oi[0].range);
         // The time comes from the message header.
         EXPECT_DOUBLE_EQ(h.oi[0].time, kMessageTime);
         EXPECT_EQ(h.oi[1].token, 35002);
         EXPECT_EQ(h.oi[1].oi, 0);
         ASSERT_EQ(h.fields.size(), 2u);
         EXPECT_EQ(h.fields[0].code, "OI");
         EXPECT_EQ(h.fields[0].source, 'I');
         // The count is scaled: 5000 times 10000, with source 'I'.
         EXPECT_EQ(h.fields[0].value, 50000000);
       }},
      {"CFOpenInterest", Feed::CF, 7130, [] { return OIData({{46001, 700}}); },
       [](Harness& h) {
         ASSERT_EQ(h.oi.size(), 1u);
         EXPECT_EQ(h.oi[0].oi, 700);
         // Currency updates use exchange letter 'U', while the status calls below report 'F' on
         // both feeds.
         EXPECT_EQ(h.fields.at(0).exch, 'U');
       }},
      {"FOTickerWithItsRange", Feed::FO, 7202,
       [] { return TickerData({{35003, 12345, 75, 500, 700, 300}}); },
       [](Harness& h) {
         // The F&O ticker entry goes to the range callback with open interest 500, high 700 and
         // low 300.
         ASSERT_EQ(h.oi.size(), 1u);
         EXPECT_TRUE(h.oi[0].range);
         EXPECT_EQ(h.oi[0].token, 35003);
         EXPECT_EQ(h.oi[0].oi, 500);
         EXPECT_EQ(h.oi[0].high, 700);
         EXPECT_EQ(h.oi[0].low, 300);
         ASSERT_EQ(h.fields.size(), 5u);
         const char* codes[] = {"FP", "FQ", "OI", "OH", "OL"};
         // Each value is the raw field times 10000; the price 12345 is not divided by 100 first.
         const int64_t values[] = {123450000, 750000, 5000000, 7000000, 3000000};
         for (int i = 0; i < 5; ++i) {
           EXPECT_EQ(h.fields[i].code, codes[i]);
           EXPECT_EQ(h.fields[i].value, values[i]);
           EXPECT_EQ(h.fields[i].source, 'T');
         }
       }},
      {"CFTickerGivesTheOpenInterestOnly", Feed::CF, 7202,
       [] { return TickerData({{46002, 1, 2, 500, 700, 300}}); },
       [](Harness& h) {
         ASSERT_EQ(h.oi.size(), 1u);
         // The currency parser has no range callback, so only the plain one fires, with the same
         // 500.
         EXPECT_FALSE(h.oi[0].range);
         EXPECT_EQ(h.oi[0].token, 46002);
         EXPECT_EQ(h.oi[0].oi, 500);
       }},
      {"FOGeneralMessage", Feed::FO, 6501, [] { return GeneralData("SYS", "Trading ends at 15:30  "); },
       [](Harness& h) { EXPECT_NE(h.News().find("\",\"SYS\",\"Trading ends at 15:30\""), std::string::npos); }},
      {"CFGeneralMessage", Feed::CF, 6501, [] { return GeneralData("MKT", "Currency session"); },
       [](Harness& h) { EXPECT_NE(h.News().find("\",\"MKT\",\"Currency session\""), std::string::npos); }},
      {"FOTransCode7207", Feed::FO, 7207, [] { return Bytes(10, 0); },
       [](Harness& h) {
         // 7207 is unknown to the F&O parser: MS 50 is 40 header bytes plus 10 data bytes.
         EXPECT_EQ(h.LogLinesWith(" TransCode 7207 MS 50 DS 10"), 1);
         EXPECT_EQ(h.parser->UnknownCodes(), 1u);
       }},
      {"CF7207Ignored", Feed::CF, 7207, [] { return Bytes(10, 0); },
       [](Harness& h) {
         // The currency parser drops 7207 without counting it unknown or logging.
         EXPECT_EQ(h.parser->UnknownCodes(), 0u);
         EXPECT_EQ(h.parser->Log().Lines().size(), 0u);
       }},
      {"CFTransCode6541", Feed::CF, 6541, [] { return Bytes(); },
       [](Harness& h) { EXPECT_EQ(h.LogLinesWith(" TransCode 6541 MS 38 DS 0"), 1); }},
  };
  return cases;
}

class EveryDerivativesCode : public testing::TestWithParam<std::tuple<CodeCase, bool>> {};

TEST_P(EveryDerivativesCode, DecodesItsLayout) {
  const auto& [c, compressed] = GetParam();
  Harness h(c.feed);
  // A packet needs more than its header check's bytes to be parsed: a small
  // compressed message travels with a quiet plain one.
  std::vector<SubPacket> subs = {h.Sub(h.Msg(c.code, c.data()), compressed)};
  if (compressed) subs.push_back(h.Sub(h.Msg(7210, {}), false));
  h.Send(Packet(subs));
  // The quiet 7210 adds one to the total but not to this code's count.
  EXPECT_EQ(h.parser->Messages(), compressed ? 2u : 1u);
  EXPECT_EQ(h.parser->MessagesWithCode(c.code), 1u);
  EXPECT_EQ(h.parser->Buffered(), 0);
  c.check(h);
}

INSTANTIATE_TEST_SUITE_P(NseDerivatives, EveryDerivativesCode, testing::Combine(testing::ValuesIn(CodeCases()), testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Compressed" : "Plain");
                         });

// ---------------------------------------------------------------- market status, both feeds

struct StatusCase {
  Feed feed;
  int16_t code;
  // In this table 0 selects the normal names and 3 the auction names.
  uint16_t market_type;
  const char* name;  // "" for no call
};
// Prints feed, code and type so each instance is identifiable.
std::ostream& operator<<(std::ostream& os, const StatusCase& c) {
  return os << c.feed << " " << c.code << " type " << c.market_type;
}

class DerivativesMarketStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(DerivativesMarketStatus, NamesTheChangeAndWritesTheNews) {
  const StatusCase& c = GetParam();
  Harness h(c.feed);
  h.FeedMessage(c.code, StatusData(c.market_type, "Market change"));
  // The news line is written in every case, including those with no status call.
  EXPECT_NE(h.News().find("\",\"Status\",\"Market change\""), std::string::npos);
  // No combination in the table may produce a line under this name.
  EXPECT_EQ(h.LogLinesWith("DerivativesMarketStatus"), 0);
  if (*c.name == 0) {
    EXPECT_TRUE(h.statuses.empty());
    return;
  }
  ASSERT_EQ(h.statuses.size(), 1u);
  // Both feeds report status under 'F'; the currency names differ only in their prefix.
  EXPECT_EQ(h.statuses[0].exch, 'F');
  EXPECT_EQ(h.statuses[0].name, c.name);
  EXPECT_EQ(h.statuses[0].value, 10000);
}

// Not every pair has a name: F&O 6531 with type 3 and currency 6571 with type 3 give no call.
INSTANTIATE_TEST_SUITE_P(NseDerivatives, DerivativesMarketStatus,
                         testing::Values(StatusCase{Feed::FO, 6511, 0, "nfo.normal.open."},
                                         StatusCase{Feed::FO, 6521, 0, "nfo.normal.close."},
                                         StatusCase{Feed::FO, 6522, 0, "nfo.normal.postclose."},
                                         StatusCase{Feed::FO, 6531, 0, "nfo.normal.preopen."},
                                         StatusCase{Feed::FO, 6571, 0, "nfo.normal.preopenClose."},
                                         StatusCase{Feed::FO, 6511, 3, "nfo.auction.open."},
                                         StatusCase{Feed::FO, 6521, 3, "nfo.auction.close."},
                                         StatusCase{Feed::FO, 6531, 3, ""},
                                         StatusCase{Feed::CF, 6511, 0, "NCF.normal.open."},
                                         StatusCase{Feed::CF, 6522, 0, "NCF.normal.postclose."},
                                         StatusCase{Feed::CF, 6571, 0, "NCF.normal.preopenClose."},
                                         StatusCase{Feed::CF, 6521, 3, "NCF.auction.close."},
                                         StatusCase{Feed::CF, 6571, 3, ""}));

// ---------------------------------------------------------------- market watch

struct WatchCase {
  Feed feed;
  int count;        // announced
  int records;      // present
  bool five_levels;
  size_t oi_calls;
};
// Prints feed, count and the five-level switch.
std::ostream& operator<<(std::ostream& os, const WatchCase& c) {
  return os << c.feed << " count " << c.count << (c.five_levels ? " five" : "");
}

class DerivativesMarketWatch : public testing::TestWithParam<WatchCase> {};

TEST_P(DerivativesMarketWatch, GivesOpenInterestPerLevelHandled) {
  const WatchCase& c = GetParam();
  Harness h(c.feed);
  // Round robin enables watch decoding at all; five_levels changes how many calls each record
  // gives.
  h.parser->parse_round_robin = true;
  h.parser->five_levels = c.five_levels;
  std::vector<Watch> records(static_cast<size_t>(c.records));
  for (int i = 0; i < c.records; ++i) {
    records[static_cast<size_t>(i)].token = 35001 + i;
    records[static_cast<size_t>(i)].oi = 900 + i;
    // Only level 2 gets a trade time, so level 1 falls back to the message time.
    records[static_cast<size_t>(i)].ltt[1] = NseTime(2026, 12, 14, 9, 30, 0);
  }
  h.FeedMessage(7201, WatchData(records, c.count));
  ASSERT_EQ(h.oi.size(), c.oi_calls);
  if (c.oi_calls == 0) return;
  EXPECT_EQ(h.oi[0].token, 35001);
  EXPECT_EQ(h.oi[0].oi, 900);
  EXPECT_DOUBLE_EQ(h.oi[0].time, kMessageTime);  // no trade time at level 1: the message time
  if (c.five_levels) {
    EXPECT_EQ(DateTimeToTickTime(h.oi[1].time), DateTimeToTickTime(EncodeDateTime(2026, 12, 14, 9, 30, 0)));
    EXPECT_EQ(h.oi[1].oi, 900);
  }
  ASSERT_TRUE(h.FindField("LR"));
  EXPECT_EQ(h.FindField("B1")->source, 'R');
}

// Counts 0 and 6 give no calls; count 5 with 3 records present gives one call per present record;
// with five levels two records give six calls.
INSTANTIATE_TEST_SUITE_P(NseDerivatives, DerivativesMarketWatch,
                         testing::Values(WatchCase{Feed::FO, 0, 0, false, 0}, WatchCase{Feed::FO, 6, 6, false, 0},
                                         WatchCase{Feed::FO, 2, 2, false, 2}, WatchCase{Feed::FO, 2, 2, true, 6},
                                         WatchCase{Feed::FO, 5, 3, false, 3}, WatchCase{Feed::CF, 2, 2, false, 2},
                                         WatchCase{Feed::CF, 6, 6, true, 0}));

TEST(NseDerivatives, MarketWatchWaitsForItsSwitch) {
  Harness h(Feed::FO);
  // Round robin is off by default: the message is counted but nothing is decoded.
  h.FeedMessage(7201, WatchData({Watch{}}));
  EXPECT_TRUE(h.oi.empty());
  EXPECT_EQ(h.parser->MessagesWithCode(7201), 1u);
}

// ---------------------------------------------------------------- F&O framing

TEST(ParserNSEFO, MarketByPriceAt0800IsHandled) {
  Harness h(Feed::FO);
  const TDateTime at8 = EncodeDateTime(2026, 12, 14, 8, 0, 0);
  // A message logged at 08:00 still gives a picture, so the F&O parser has no gate like the cash
  // parser's at this hour.
  h.Send(Packet({h.Sub(h.Msg(7208, MbpData({FullRecord(1)}), NseTime(2026, 12, 14, 8, 0, 0)), false)}), at8);
  EXPECT_EQ(h.fo_pictures.size(), 1u);
}

TEST(ParserNSEFO, ExactlyFortyEightBytesAreNotParsed) {
  // A good packet of one plain sub-packet whose message has no data: 6 + 8 + 40 bytes.
  Harness h(Feed::FO);
  const Bytes packet = Packet({h.Sub(h.Msg(6511, {}), false)});
  ASSERT_EQ(packet.size(), 54u);
  // Six bytes short of the 54-byte packet.
  Bytes short_one(packet.begin(), packet.begin() + 48);
  h.Send(short_one);
  // With the default switch the truncated packet is dropped silently: nothing parsed and nothing
  // counted as rejected.
  EXPECT_EQ(h.parser->Messages(), 0u);
  EXPECT_EQ(h.parser->Buffered(), 0);  // the 512 rule empties the buffer
  EXPECT_EQ(h.parser->Rejected(), 0u);

  // Switching clear_remaining off makes the same 48 bytes logged and counted.
  h.parser->clear_remaining = false;
  h.Send(short_one);
  EXPECT_EQ(h.parser->Messages(), 0u);
  EXPECT_EQ(h.LogLinesWith(" Removed 48"), 1);
  EXPECT_EQ(h.parser->Rejected(), 48u);
}

TEST(ParserNSEFO, OtherMarketsPlainSkippedSilentlyCompressedLogged) {
  Harness h(Feed::FO);
  const Bytes m = h.Msg(7208, MbpData({FullRecord(1)}));
  // Plain sub-packets of market type 4 are skipped without a log line; type 2 is parsed.
  h.Send(Packet({Plain(m, 4), Plain(m, 2)}));
  EXPECT_EQ(h.fo_pictures.size(), 1u);
  EXPECT_EQ(h.parser->Log().Lines().size(), 0u);
  // Compressed sub-packets of the wrong type are logged, then the good one still parses.
  h.Send(Packet({Compressed(m, 4), Compressed(m, 2)}));
  EXPECT_EQ(h.fo_pictures.size(), 2u);
  EXPECT_EQ(h.LogLinesWith(" compData wrong markettype 4"), 1);
}

TEST(ParserNSEFO, LogLinesNameTheMessageBefore) {
  Harness h(Feed::FO);
  h.FeedMessage(6541, {});
  h.FeedMessage(7207, Bytes(4, 0));
  // Unknown-code lines end with the previous message's code.
  EXPECT_EQ(h.LogLinesWith(" TransCode 7207 MS 44 DS 4 Last 6541"), 1);
  EXPECT_EQ(h.parser->LastCode(), 7207);
}

TEST(ParserNSEFO, ShowListsCodesOtherThanMarketByPrice) {
  Harness h(Feed::FO);
  // With show on, each code other than 7208 is written to the log view as its number.
  h.parser->show = true;
  h.FeedMessage(7130, OIData({{35001, 5}}));
  h.FeedMessage(7208, MbpData({FullRecord(1)}));
  ASSERT_EQ(h.parser->Log().Lines().size(), 1u);
  EXPECT_EQ(h.parser->Log().Lines()[0], "7130");
  for (int i = 0; i < 12; ++i) h.FeedMessage(6541, {});
  // Emptied once it held more than ten lines.
  EXPECT_LE(h.parser->Log().Lines().size(), 11u);
  EXPECT_GE(h.parser->Log().Lines().size(), 1u);
}

TEST(ParserNSEFO, NoEndOfBlockSignalAndTheRawDumpIsItsOwn) {
  Harness h(Feed::FO);
  h.fo->SetSaveRaw(true);
  const Bytes block = Packet({h.Sub(h.Msg(6541, {}), false)});
  h.Send(block);
  const std::string raw = ReadFileText(MapPath(h.parser->RawDump().FileNameField()));
  // One block: one 16-byte header plus the block bytes.
  EXPECT_EQ(raw.size(), 16 + block.size());
  EXPECT_NE(h.parser->RawDump().FileNameField().find("FO20261214.1000.dat"), std::string::npos);
  TFormParserNSEFO again;
  EXPECT_TRUE(again.SaveRaw());  // "FOSaveRaw"
  TFormParserNSECurFut currency;
  EXPECT_FALSE(currency.SaveRaw());  // "CFSaveRaw" is its own
}

// ---------------------------------------------------------------- currency framing

TEST(ParserNSECurFut, WrongMarketTypeLoggedOnBothPaths) {
  // Unlike F&O, the currency parser logs a wrong market type on the plain path too, and no picture
  // results.
  Harness h(Feed::CF);
  const Bytes m = h.Msg(7208, MbpData({FullRecord(1000)}));
  h.Send(Packet({Plain(m, 4)}));
  EXPECT_EQ(h.LogLinesWith(" Record1 wrong markettype 4"), 1);
  h.Send(Packet({Compressed(m, 2)}));
  EXPECT_EQ(h.LogLinesWith(" compData wrong markettype 2"), 1);
  EXPECT_TRUE(h.cf_pictures.empty());
}

TEST(ParserNSECurFut, TradedValueIsAThousandUnitsALot) {
  Harness h(Feed::CF);
  Mbp m;
  m.token = 46001;
  m.volume = 2;
  m.ltp = 735000000;
  m.avg = 735000000;  // 73.5 rupees
  h.FeedMessage(7208, MbpData({m}));
  ASSERT_EQ(h.cf_pictures.size(), 1u);
  // 73.5 rupees times 1000 per lot times volume 2 is 147000, times 10000.
  EXPECT_EQ(h.cf_pictures[0].Turnover, int64_t{147000} * 10000);
}

TEST(ParserNSECurFut, ShortMessageLengthEndsThePacket) {
  Harness h(Feed::CF);
  // Header size 38 with a declared message length of 30.
  const Bytes bad = Message(38, 7208, kLog10, {}, 30);
  h.Send(Packet({Plain(bad, 6), Plain(h.Msg(6541, {}), 6)}));
  EXPECT_EQ(h.LogLinesWith(" Record1 wrong MessageHeader.Length 30"), 1);
  // The bad length ends the packet, so the valid 6541 after it is never parsed.
  EXPECT_EQ(h.parser->Messages(), 0u);
  EXPECT_EQ(h.parser->Buffered(), 0);
}

TEST(ParserNSECurFut, APacketSplitAcrossBlocksIsLost) {
  Harness h(Feed::CF);
  const Bytes packet = Packet({h.Sub(h.Msg(7208, MbpData({FullRecord(1000)})), false)});
  const size_t half = packet.size() / 2;
  // The first half cannot form a packet and is counted as rejected at once; nothing is kept for
  // the next block.
  h.Send(Bytes(packet.begin(), packet.begin() + static_cast<long>(half)));
  EXPECT_EQ(h.parser->Buffered(), 0);
  EXPECT_EQ(h.parser->Rejected(), half);  // counted even with "Clear Remaining Packet ?" on
  EXPECT_EQ(h.LogLinesWith(" Removed"), 0);
  h.Send(Bytes(packet.begin() + static_cast<long>(half), packet.end()));
  // The second half alone is not a packet either.
  EXPECT_TRUE(h.cf_pictures.empty());
  // The next whole packet is parsed as ever.
  h.Send(packet);
  EXPECT_EQ(h.cf_pictures.size(), 1u);
}

TEST(ParserNSECurFut, OneRunPerBlock) {
  // Two packets in one block: one pass with "Clear Remaining Packet ?" on,
  // two with it off.
  for (const bool clear : {true, false}) {
    Harness h(Feed::CF);
    h.parser->clear_remaining = clear;
    const Bytes packet = Packet({h.Sub(h.Msg(6541, {}), false)});
    Bytes two = packet;
    two.insert(two.end(), packet.begin(), packet.end());
    h.Send(two);
    // With the switch on the second packet is dropped as leftover and its whole size is counted
    // rejected; off, both run.
    EXPECT_EQ(h.parser->Messages(), clear ? 1u : 2u) << clear;
    EXPECT_EQ(h.parser->Rejected(), clear ? packet.size() : 0u) << clear;
    EXPECT_EQ(h.parser->Buffered(), 0);
  }
}

// ---------------------------------------------------------------- bad input, both feeds

class DerivativesBadInput : public testing::TestWithParam<Feed> {};

TEST_P(DerivativesBadInput, BrokenDatagramsNeverStopTheNextOne) {
  Harness h(GetParam());
  // Currency prices use ten-millionths, so the same record needs unit 1000.
  const int32_t unit = GetParam() == Feed::FO ? 1 : 1000;
  const Bytes good = Packet({h.Sub(h.Msg(7208, MbpData({FullRecord(unit)})), false)});
  BE overcounted;
  overcounted.u16(0).u16(1).u16(0).u8(h.MarketType()).zeros(7);
  overcounted.bytes(h.Msg(7208, MbpData({FullRecord(unit)}, 40)));  // 40 records announced, 1 present
  BE short_status;
  // A status message with only 20 data bytes.
  short_status.u16(0).u16(1).u16(0).u8(h.MarketType()).zeros(7).bytes(h.Msg(6511, Bytes(20, 0)));
  BE long_length;
  // Message length 4000 declared with nothing after the header.
  long_length.u16(0).u16(1).u16(0).u8(h.MarketType()).zeros(7).bytes(Message(h.HeaderSize(), 7208, kLog10, {}, 4000));
  BE bad_lzo;
  // Compressed length 40 over bytes that do not decompress, then padding.
  bad_lzo.u16(0).u16(1).u16(40).bytes(Bytes(40, 0xEE)).zeros(20);
  // The last: a datagram too short to start a packet.
  const std::vector<Bytes> broken = {overcounted.b, short_status.b, long_length.b, bad_lzo.b, Bytes(600, 0xFF),
                                     Bytes(3, 1)};
  // Each broken datagram is followed by a good one that must still give a picture.
  size_t expected = 0;
  for (const Bytes& b : broken) {
    h.Send(b);
    h.Send(good);
    ++expected;
  }
  EXPECT_EQ(h.Pictures(), expected + 1);  // the overcounted message's one record counts too
  // The overcounted market-by-price message and the short status are the two short messages.
  EXPECT_EQ(h.parser->ShortMessages(), 2u);
  // The currency parser runs once per datagram and keeps nothing anyway.
  EXPECT_EQ(h.parser->ShortBlocks(), GetParam() == Feed::FO ? 1u : 0u);
  EXPECT_EQ(h.parser->Buffered(), 0);
}

INSTANTIATE_TEST_SUITE_P(NseDerivatives, DerivativesBadInput, testing::Values(Feed::FO, Feed::CF),
                         [](const auto& info) { return std::string(info.param == Feed::FO ? "FO" : "CF"); });

}  // namespace
