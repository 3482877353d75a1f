#pragma once
// The server's exchange connections, one row each in creation order, with
// everything the rest of the server knows about each: its letter in the
// exchange set, its console menu, its normal market hours, the LAN relay's
// upstream that carries it, and its channel (parser and tick builder).
// MCXSX has a connection and a menu entry but no channel: nothing here
// decodes its feed.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/FileReader.h"

enum class Exchange { Bse, NseCash, NseFO, NseCurrency, Mcx, Ncdex };

// A session in local time, on ISO weekdays ("12345": Monday to Friday).
struct ExchangeHours {
  int open_minute;
  int close_minute;
  const char* days;
};

// One upstream server a LAN relay takes an exchange from.
struct LanGroup {
  const char* name = "";  // "": none
  int port = 0;
  int link = 0;  // the relay fills its links in this order, lowest first
};

// What an exchange with a channel adds.
struct ChannelFacts {
  Exchange exchange;
  const char* step;  // the wiring step's caption in the start-up log
  TFileBlockRoutes::Kind replay;
};

struct ExchangeRow {
  char letter;             // in the exchange set, "BNFCMX"
  const char* connection;  // the feed connection's name, and its settings' prefix
  const char* menu;
  const char* entry;       // the connection's entry in its menu
  int menu_order;          // the menu's place in the console's menu bar
  ExchangeHours hours;
  LanGroup lan;            // the upstream for this exchange alone
  LanGroup lan_joint;      // the upstream for it with every other row naming the group, when all are served
  std::optional<ChannelFacts> channel;
};

namespace exchanges_detail {
constexpr int Clock(int hour, int minute) { return hour * 60 + minute; }
constexpr ExchangeHours kEquity{Clock(9, 0), Clock(15, 30), "12345"};
constexpr ExchangeHours kTillFive{Clock(9, 0), Clock(17, 0), "12345"};
constexpr ExchangeHours kCommodity{Clock(9, 0), Clock(23, 30), "12345"};
constexpr LanGroup kNseTogether{"NF", 7005, 0};
constexpr LanGroup kMcxLan{"M", 8030, 4};
}  // namespace exchanges_detail

// In creation order; the channels are wired in it too, and a channel may
// use the tables of one before it (NSE cash the BSE cash table, currency
// the F&O contracts).
inline constexpr std::array<ExchangeRow, 7> kExchanges = {{
    {'B', "BSE", "BSE", "Exchange Data", 3, exchanges_detail::kEquity, {"B", 27005, 3}, {},
     ChannelFacts{Exchange::Bse, "BSE channel", TFileBlockRoutes::kBse}},
    {'N', "NSE Cash", "NSE-CM", "Exchange Data", 0, exchanges_detail::kEquity, {"N", 37005, 1},
     exchanges_detail::kNseTogether, ChannelFacts{Exchange::NseCash, "NSE cash channel", TFileBlockRoutes::kNseCash}},
    {'F', "NSE F&O", "NSE-FO", "Exchange Data", 1, exchanges_detail::kEquity, {"F", 47005, 2},
     exchanges_detail::kNseTogether, ChannelFacts{Exchange::NseFO, "NSE F&O channel", TFileBlockRoutes::kNseFO}},
    {'C', "NSE Cur Fut", "NSE-CF", "Exchange Data", 2, exchanges_detail::kTillFive, {"U", 57005, 5}, {},
     ChannelFacts{Exchange::NseCurrency, "NSE currency channel", TFileBlockRoutes::kNseCurrency}},
    {'M', "MCX", "MCX", "Exchange Data", 4, exchanges_detail::kCommodity, exchanges_detail::kMcxLan, {},
     ChannelFacts{Exchange::Mcx, "MCX channel", TFileBlockRoutes::kMcx}},
    {'M', "MCXSX", "MCX", "Exchange Data SX", 4, exchanges_detail::kTillFive, exchanges_detail::kMcxLan, {},
     std::nullopt},
    {'X', "NCDEX", "NCDEX", "Exchange Data", 5, exchanges_detail::kTillFive, {}, {},
     ChannelFacts{Exchange::Ncdex, "NCDEX channel", TFileBlockRoutes::kNcdex}},
}};

constexpr size_t ExchangeChannelCount() {
  size_t n = 0;
  for (const ExchangeRow& row : kExchanges) n += row.channel.has_value();
  return n;
}

// The row of a connection name (exact); null for any other connection.
const ExchangeRow* FindExchange(std::string_view connection);
// Whether the exchange set ("BNFCMX") serves the row.
bool Serves(const std::string& exchange_set, const ExchangeRow& row);
// The exchange menus in menu-bar order, each once.
std::vector<std::string> ExchangeMenus();
// The upstreams a LAN relay serving the set takes, in link order: a joint
// upstream when every exchange it carries is served, else each one's own.
std::vector<LanGroup> LanGroupsFor(const std::string& exchange_set);
