// The NSE cash channel as the main component wires it: a block of the "NSE
// Cash" connection reaches the parser, the builder and the data log; the
// single-port switch hands it on to the F&O side as well.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/W5TickoraMain.h"
#include "parsers/NSEFixtures.h"
#include "parsers/ParserNSECM.h"
#include "store/DemoMasters.h"
#include "store/TickTesting.h"
#include "support/UtilsRegistry.h"
#include "testing/TempDir.h"
#include "ticks/NSECM2Tick2.h"

using namespace nsefix;

namespace {

const TDateTime kAt10 = EncodeDateTime(2026, 12, 14, 10, 0, 0);

struct Server {
  TempDataRoot root;
  FrozenClock clock{kAt10};
  boost::asio::io_context io;
  std::unique_ptr<TFormW5TickoraMain> main;

  explicit Server(bool single_port = false, bool five_levels = false) {
    std::string error;
    EXPECT_TRUE(demo::WriteMasterSet(demo::BuildMasterSet(kAt10), TMasterTable::kMastersDir, &error)) << error;
    WriteSettingInteger("ParserSinglePort", single_port ? 1 : 0);
    WriteSettingInteger("q8nnfParser5BO", five_levels ? 1 : 0);
    ServerOptions options;
    options.client_port_given = true;
    options.client_port = 0;
    main = std::make_unique<TFormW5TickoraMain>(io, options);
    main->FormActivate();
  }
  void Feed(const Bytes& block) {
    clock.Advance(1000);
    main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->ConnectionBlocks()("UDP", 1, Now(), block);
  }
};

Bytes TradePacket(uint16_t token, int32_t ltp) {
  Mbp m;
  m.token = token;
  m.volume = 100;
  m.ltp = ltp;
  m.ltq = 10;
  m.ltt = NseTime(2026, 12, 14, 9, 59, 0);
  m.close = 10000;
  return Packet({Compressed(Message(7208, NseTime(2026, 12, 14, 10, 0, 0), MbpData({m})))});
}

TEST(NseCashChannel, BlocksReachTheDataLog) {
  Server s;
  ASSERT_NE(s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->ParserAs<TFormParserNSECM>(), nullptr);
  const int32_t before = s.main->MemoryLog().LastSeqNo();
  s.Feed(TradePacket(static_cast<uint16_t>(demo::kNseCash.Token(3)), 12345));
  EXPECT_EQ(s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->ParserAs<TFormParserNSECM>()->MessagesWithCode(7208), 1u);
  EXPECT_EQ(s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->BuilderAs<TFormNseCM2Tick2>().MissingTokens(), 0u);
  // C, T, X, D and one compact depth record, all new to the log.
  EXPECT_EQ(s.main->MemoryLog().LastSeqNo() - before, 5);
}

TEST(NseCashChannel, FiveLevelSwitchReachesParserAndBuilder) {
  Server s(false, true);
  EXPECT_TRUE(s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->ParserAs<TFormParserNSECM>()->five_levels);
  EXPECT_TRUE(s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->BuilderAs<TFormNseCM2Tick2>().five_levels);
  EXPECT_TRUE(s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->BuilderAs<TFormNseCM2Tick2>().send_totals);
}

// Every exchange of the table has its parser on its connection and its
// replay route; closing takes every road to a parser away.
TEST(ExchangeChannelTable, EveryRowIsWiredAndClosingUnplugsIt) {
  Server s;
  for (const auto& row : ExchangeChannel::kTable) {
    SCOPED_TRACE(row.connection);
    ExchangeChannel* channel = s.main->Feeds().Channel(row.exchange);
    ASSERT_NE(channel, nullptr);
    ASSERT_NE(channel->Parser(), nullptr);
    FeedReceiver* connection = s.main->Feeds().Connection(row.connection);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->DecodedBy(), channel->Parser()->Name());
    EXPECT_TRUE(static_cast<bool>(s.main->FileRoutes().Parser(row.replay)));
    EXPECT_TRUE(static_cast<bool>(channel->ConnectionBlocks()));
  }
  s.main->Feeds().Unplug();
  for (const auto& row : ExchangeChannel::kTable) {
    SCOPED_TRACE(row.connection);
    EXPECT_FALSE(static_cast<bool>(s.main->Feeds().Channel(row.exchange)->ConnectionBlocks()));
    EXPECT_FALSE(static_cast<bool>(s.main->Feeds().Connection(row.connection)->OnUdpData));
  }
}

TEST(NseCashChannel, SinglePortFeedsCashThenFO) {
  Server s(true);
  std::vector<std::string> order;
  s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->ParserAs<TFormParserNSECM>()->OnSignal.Set([&](const std::string&, const std::string&) { order.push_back("cash"); });
  s.main->Feeds().Channel(ExchangeChannel::Exchange::NseFO)->Blocks().Set([&](const std::string&, int32_t, TDateTime, std::span<const uint8_t> block) {
    order.push_back("fo " + std::to_string(block.size()));
  });
  const Bytes block = TradePacket(static_cast<uint16_t>(demo::kNseCash.Token(4)), 5000);
  s.Feed(block);
  EXPECT_EQ(order, (std::vector<std::string>{"cash", "fo " + std::to_string(block.size())}));
  ASSERT_TRUE(s.main->SetSwitch("Cash + FO on Single Port ?", false));
  order.clear();
  s.Feed(block);
  EXPECT_EQ(order, std::vector<std::string>{"cash"});
}

TEST(NseCashChannel, TicksLeftWaitingWhenTheFeedGoesQuietGoOnAtTheFanOutTimer) {
  Server s;
  s.Feed(TradePacket(static_cast<uint16_t>(demo::kNseCash.Token(3)), 12345));
  const int32_t before = s.main->MemoryLog().LastSeqNo();
  // The next block comes at once: its batch is too young to go at its end.
  s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->ConnectionBlocks()("UDP", 1, Now(), TradePacket(static_cast<uint16_t>(demo::kNseCash.Token(5)), 777));
  EXPECT_EQ(s.main->MemoryLog().LastSeqNo(), before);
  EXPECT_GT(s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->BuilderAs<TFormNseCM2Tick2>().Output().Pending(), 0u);
  // No more blocks; once the batch is old enough the timer hands it on.
  s.clock.Advance(400);
  s.main->FanOut().TimedRun();
  EXPECT_EQ(s.main->Feeds().Channel(ExchangeChannel::Exchange::NseCash)->BuilderAs<TFormNseCM2Tick2>().Output().Pending(), 0u);
  EXPECT_EQ(s.main->MemoryLog().LastSeqNo() - before, 5);
}

}  // namespace
