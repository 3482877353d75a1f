// The whole road of the NSE cash feed: tickora-feedsim sends the broadcast
// over UDP to the real server's "NSE Cash" connection; a subscribed
// tickora-client receives every instrument's last trade as the simulator
// sent it, the trades request answers from the trade table, and the day's
// tick file grows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/Clock.h"
#include "support/DateTime.h"
#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;

namespace {

struct Trade {
  float price = 0;
  uint32_t volume = 0;  // the data log keeps the day's volume; it blanks the last quantity
};

// The last "N" trade per scrip in the client's JSON lines.
std::map<int32_t, Trade> LastTrades(const std::string& output) {
  std::map<int32_t, Trade> last;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j["exchange"] != "N" || j["kind"] != "T") continue;
    const std::string hex = j["hex"];
    uint8_t b[24];
    for (int i = 0; i < 24; ++i) b[i] = static_cast<uint8_t>(std::stoi(hex.substr(static_cast<size_t>(2 * i), 2), nullptr, 16));
    Trade t;
    std::memcpy(&t.price, b + 11, 4);
    std::memcpy(&t.volume, b + 19, 4);
    last[j["scrip"].get<int32_t>()] = t;
  }
  return last;
}

// A price as the trades reply prints it.
std::string PriceText(int32_t paise) {
  char text[32];
  std::snprintf(text, sizeof text, " %.2f ", paise / 100.0);
  return text;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST(NseCashFeed, SimulatedTradesReachASubscribedClient) {
  TempDir root;
  ChildProcess masters(ProgramPath("tickora-feedsim"), {"masters", "--root", root.Path()}, root / "masters.log");
  ASSERT_EQ(masters.Wait(60s), 0) << masters.Output();
  const int feed_port = FreeUdpPort();
  SetSetting(root.Path(), "NSE CashUdpRPort", std::to_string(feed_port));
  SetSetting(root.Path(), "NSE CashUdpROpen", "1");
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  ASSERT_TRUE(WaitUntil([&] { return server.Counter("NSE Cash", "ReceiveBufferGranted") > 0; }, 10s));

  const std::string port = std::to_string(server.Port());
  ChildProcess client(ProgramPath("tickora-client"), {"--port", port, "subscribe", "--json", "--timeout", "6"},
                      root / "client.log");
  // One round over the instruments (market status, 38 packets of market by
  // price, indices, ticker): one trade each, so what the client holds last
  // is exactly what was sent, whatever the log's change filter keeps.
  const std::string sent_json = root / "sent.json";
  ChildProcess sim(ProgramPath("tickora-feedsim"),
                   {"nse-cash", "--port", std::to_string(feed_port), "--rate", "500", "--count", "41", "--json",
                    sent_json},
                   root / "sim.log");
  ASSERT_EQ(sim.Wait(60s), 0) << sim.Output();
  const std::string tick_file = root / ("zelvane/tickora/" + FormatDateTime("yyyymmdd", Now()) + ".t2");
  ASSERT_TRUE(WaitUntil([&] { return FileSize(tick_file) > 0; }, 10s));

  const nlohmann::json sent = nlohmann::json::parse(ReadFileText(sent_json));
  ASSERT_EQ(sent["instruments"].size(), 300u);
  std::map<int32_t, Trade> got;
  ASSERT_TRUE(WaitUntil(
      [&] {
        got = LastTrades(client.Output());
        for (const auto& in : sent["instruments"]) {
          const auto it = got.find(in["scrip"].get<int32_t>());
          if (it == got.end() || it->second.volume != in["volume"].get<uint32_t>()) return false;
        }
        return true;
      },
      20s))
      << got.size() << " scrips traded at the client; server: " << server.Counter("ParserNSECM", "Msg 7208")
      << " market-by-price messages, " << server.Counter("NSE Cash", "ReceivedBlocks") << " blocks";
  for (const auto& in : sent["instruments"]) {
    const Trade& t = got[in["scrip"].get<int32_t>()];
    SCOPED_TRACE(in.dump());
    EXPECT_EQ(t.price, static_cast<float>(in["ltp"].get<int32_t>() / 100.0));
    EXPECT_EQ(in["volume"].get<uint32_t>(), in["ltq"].get<uint32_t>());  // the only trade of the run
    EXPECT_EQ(t.volume, in["ltq"].get<uint32_t>());
  }
  EXPECT_GT(server.Counter("ParserNSECM", "Msg 7208"), 0);
  EXPECT_EQ(server.Counter("ParserNSECM", "DecompressFailures"), 0);

  // The trades request of one instrument answers from the trade table.
  const auto& first = sent["instruments"][0];
  ChildProcess trades(ProgramPath("tickora-client"),
                      {"--port", port, "trades", std::to_string(first["scrip"].get<int32_t>())}, root / "trades.log");
  ASSERT_EQ(trades.Wait(20s), 0) << trades.Output();
  EXPECT_NE(trades.Output().find(PriceText(first["ltp"].get<int32_t>())), std::string::npos) << trades.Output();

  // More feed, longer tick file.
  const int64_t size = FileSize(tick_file);
  ChildProcess more(ProgramPath("tickora-feedsim"),
                    {"nse-cash", "--port", std::to_string(feed_port), "--rate", "1000", "--count", "50", "--seed", "9"},
                    root / "sim2.log");
  ASSERT_EQ(more.Wait(60s), 0) << more.Output();
  EXPECT_TRUE(WaitUntil([&] { return FileSize(tick_file) > size; }, 10s));
}
