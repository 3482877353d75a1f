/*
 * Pins the exchange table and the lookups built on it. It checks which connections each exchange
 * letter serves, default market hours, relay groups and ports for a set of letters, menu order,
 * and that the channel table agrees with the exchange rows.
 */
#include "core/Exchanges.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ExchangeChannel.h"
#include "core/FeedWatch.h"

TEST(Exchanges, EachLetterServesItsConnections) {
  struct Case {
    char letter;
    std::vector<std::string> connections;
  };
  // 'M' serves two connections, while 'U' and 'Z' serve none.
  const Case cases[] = {
      {'B', {"BSE"}}, {'N', {"NSE Cash"}}, {'F', {"NSE F&O"}},       {'C', {"NSE Cur Fut"}},
      {'M', {"MCX", "MCXSX"}}, {'X', {"NCDEX"}}, {'U', {}}, {'Z', {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.letter);
    std::vector<std::string> served;
    for (const ExchangeRow& row : kExchanges)
      if (Serves(std::string(1, c.letter), row)) served.push_back(row.connection);
    EXPECT_EQ(served, c.connections);
  }
  std::set<std::string> names;
  // Connection names must be unique, because insert reports a duplicate as false.
  for (const ExchangeRow& row : kExchanges) EXPECT_TRUE(names.insert(row.connection).second) << row.connection;
}

TEST(Exchanges, DefaultMarketWindowPerConnection) {
  struct Case {
    const char* connection;
    const char* hours;
  };
  const Case cases[] = {
      {"BSE", "09:00-15:30"},   {"NSE Cash", "09:00-15:30"}, {"NSE F&O", "09:00-15:30"},
      {"NSE Cur Fut", "09:00-17:00"}, {"MCX", "09:00-23:30"}, {"MCXSX", "09:00-17:00"},
      {"NCDEX", "09:00-17:00"}, {"D W9Bcast1", "09:00-15:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    const MarketWindow w = DefaultMarketWindow(c.connection);
    EXPECT_EQ(w.HoursText(), c.hours);
    // "12345" lists ISO weekdays, Monday through Friday.
    EXPECT_EQ(w.days, "12345");
  }
}

TEST(Exchanges, LanRelayLinksPerExchangeSet) {
  using Links = std::vector<std::pair<std::string, int>>;
  struct Case {
    const char* set;
    Links links;
  };
  // N and F together share group NF on 7005, while each alone gets its own port (N 37005, F
  // 47005). U appears only alongside C, X adds nothing, and an empty set gives no links.
  const Case cases[] = {
      {"BNFCMX", {{"NF", 7005}, {"B", 27005}, {"M", 8030}, {"U", 57005}}},
      {"NF", {{"NF", 7005}}},
      {"BN", {{"N", 37005}, {"B", 27005}}},
      {"BNM", {{"N", 37005}, {"B", 27005}, {"M", 8030}}},
      {"BFMX", {{"F", 47005}, {"B", 27005}, {"M", 8030}}},
      {"CM", {{"M", 8030}, {"U", 57005}}},
      {"X", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    Links links;
    for (const LanGroup& g : LanGroupsFor(c.set)) links.emplace_back(g.name, g.port);
    EXPECT_EQ(links, c.links);
  }
}

TEST(Exchanges, MenusInTheBarsOrder) {
  EXPECT_EQ(ExchangeMenus(), (std::vector<std::string>{"NSE-CM", "NSE-FO", "NSE-CF", "BSE", "MCX", "NCDEX"}));
}

// Every exchange but MCXSX has a channel, wired in the table's order.
TEST(Exchanges, ChannelsFollowTheTable) {
  std::vector<std::string> channels;
  for (const ExchangeChannel::Row& row : ExchangeChannel::kTable) {
    channels.push_back(row.connection);
    const ExchangeRow* exchange = FindExchange(row.connection);
    ASSERT_NE(exchange, nullptr) << row.connection;
    // Each channel row's menu must match its exchange's menu.
    EXPECT_EQ(std::string(row.menu), exchange->menu);
  }
  EXPECT_EQ(channels, (std::vector<std::string>{"BSE", "NSE Cash", "NSE F&O", "NSE Cur Fut", "MCX", "NCDEX"}));
  ASSERT_NE(FindExchange("MCXSX"), nullptr);
  EXPECT_FALSE(FindExchange("MCXSX")->channel.has_value());
}
