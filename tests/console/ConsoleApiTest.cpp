#include "console/ConsoleApi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>

#include "console/ConsoleTestKit.h"

using nlohmann::json;

namespace {

class Gauges : public Component {
 public:
  Gauges() : Component("NSE Cash", "NSE cash feed") {
    AddCounter("Bytes In", bytes);
    AddCounter("bytes-in", other);  // sanitises to the same metric name
    AddCounter("Rate \"avg\"\\s", rate);
    AddCounter("Empty", [] { return std::numeric_limits<double>::quiet_NaN(); });
    AddCounter("Huge", [] { return std::numeric_limits<double>::infinity(); });
  }
  uint64_t bytes = 3;
  int other = 4;
  double rate = 0.5;
};

}  // namespace

TEST(ConsoleMetrics, NamesAreSanitised) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"TFormParserNSECM", "Packets In", "tickora_tformparsernsecm_packets_in"},
      {"NSE Cash", "Bytes/s (avg)", "tickora_nse_cash_bytes_s_avg"},
      {"MCX", "__", "tickora_mcx"},
      {"\xc3\x84x", "1st", "tickora_x_1st"},
      {"A--B", "c..D", "tickora_a_b_c_d"},
  };
  for (const auto& [component, counter, name] : cases) EXPECT_EQ(MetricName(component, counter), name) << counter;
}

TEST(ConsoleMetrics, TextFormatGroupsFamiliesAndFormatsValues) {
  Gauges g;
  const std::string text = MetricsText();
  EXPECT_EQ(text,
            "# HELP tickora_nse_cash_bytes_in NSE cash feed: Bytes In\n"
            "# TYPE tickora_nse_cash_bytes_in gauge\n"
            "tickora_nse_cash_bytes_in{component=\"NSE Cash\",counter=\"Bytes In\"} 3\n"
            "tickora_nse_cash_bytes_in{component=\"NSE Cash\",counter=\"bytes-in\"} 4\n"
            "# HELP tickora_nse_cash_rate_avg_s NSE cash feed: Rate \"avg\"\\\\s\n"
            "# TYPE tickora_nse_cash_rate_avg_s gauge\n"
            "tickora_nse_cash_rate_avg_s{component=\"NSE Cash\",counter=\"Rate \\\"avg\\\"\\\\s\"} 0.5\n"
            "# HELP tickora_nse_cash_empty NSE cash feed: Empty\n"
            "# TYPE tickora_nse_cash_empty gauge\n"
            "tickora_nse_cash_empty{component=\"NSE Cash\",counter=\"Empty\"} NaN\n"
            "# HELP tickora_nse_cash_huge NSE cash feed: Huge\n"
            "# TYPE tickora_nse_cash_huge gauge\n"
            "tickora_nse_cash_huge{component=\"NSE Cash\",counter=\"Huge\"} +Inf\n");
  g.bytes = 12345678901234;
  EXPECT_NE(MetricsText().find("\"Bytes In\"} 12345678901234\n"), std::string::npos);
}

// Values that only grow are Prometheus counters with the "_total" suffix;
// levels stay gauges. The kind is where the counter is declared.
TEST(ConsoleMetrics, TotalsAreCountersWithTheTotalSuffix) {
  class Mixed : public Component {
   public:
    Mixed() : Component("Feed", "A feed") {
      AddCounter("Users", users);
      AddCounter("Bytes Sent", sent, CounterKind::Total);
      AddCounter("Errors", [] { return 2.0; }, CounterKind::Total);
    }
    int users = 7;
    uint64_t sent = 1000;
  } mixed;
  EXPECT_EQ(MetricsText(),
            "# HELP tickora_feed_users A feed: Users\n"
            "# TYPE tickora_feed_users gauge\n"
            "tickora_feed_users{component=\"Feed\",counter=\"Users\"} 7\n"
            "# HELP tickora_feed_bytes_sent_total A feed: Bytes Sent\n"
            "# TYPE tickora_feed_bytes_sent_total counter\n"
            "tickora_feed_bytes_sent_total{component=\"Feed\",counter=\"Bytes Sent\"} 1000\n"
            "# HELP tickora_feed_errors_total A feed: Errors\n"
            "# TYPE tickora_feed_errors_total counter\n"
            "tickora_feed_errors_total{component=\"Feed\",counter=\"Errors\"} 2\n");
}

// A histogram is one Prometheus histogram family: cumulative buckets (a
// value on a bound counts in that bucket), +Inf equal to the count, sum and
// bounds in seconds.
TEST(ConsoleMetrics, HistogramsAreCumulativeInSeconds) {
  class Timed : public Component {
   public:
    Timed() : Component("Main", "Tickora") { AddHistogram("Broadcast latency", latency); }
    THistogram latency;
  } timed;
  for (int64_t us : {-5, 0, 50, 51, 999, 1000, 1000000, 2500000}) timed.latency.Observe(us);
  const std::string text = MetricsText();
  const size_t at = text.find("# HELP tickora_main_broadcast_latency_seconds ");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string l = "{component=\"Main\",histogram=\"Broadcast latency\"";
  const std::string family = "tickora_main_broadcast_latency_seconds";
  std::string want = "# HELP " + family + " Tickora: Broadcast latency\n# TYPE " + family + " histogram\n";
  const std::pair<const char*, int> buckets[] = {{"5e-05", 3},  {"0.0001", 4}, {"0.00025", 4}, {"0.0005", 4},
                                                 {"0.001", 6},  {"0.0025", 6}, {"0.005", 6},   {"0.01", 6},
                                                 {"0.025", 6},  {"0.05", 6},   {"0.1", 6},     {"0.25", 6},
                                                 {"0.5", 6},    {"1", 7},      {"+Inf", 8}};
  for (const auto& [le, n] : buckets) want += fmt::format("{}_bucket{},le=\"{}\"}} {}\n", family, l, le, n);
  want += family + "_sum" + l + "} 3.5021\n" + family + "_count" + l + "} 8\n";
  EXPECT_EQ(text.substr(at), want);
  // The count beside it only grows: a counter too.
  EXPECT_NE(text.find("# TYPE tickora_main_broadcast_latency_count_total counter\n"), std::string::npos);
  EXPECT_EQ(timed.latency.QuantileBoundUs(0.5), 100);
  EXPECT_EQ(timed.latency.QuantileBoundUs(0.999), 2500000);
}

TEST(ConsoleApi, PercentDecodingAndQueries) {
  std::string out;
  EXPECT_TRUE(PercentDecode("Send%205%20Bid%2FOffers%20%3F", out));
  EXPECT_EQ(out, "Send 5 Bid/Offers ?");
  EXPECT_TRUE(PercentDecode("a+b", out));
  EXPECT_EQ(out, "a+b");
  EXPECT_TRUE(PercentDecode("a+b", out, true));
  EXPECT_EQ(out, "a b");
  for (const char* broken : {"%", "%2", "abc%g0", "%%"}) EXPECT_FALSE(PercentDecode(broken, out)) << broken;

  EXPECT_EQ(QueryValue("a=1&token=s%3Dx&b", "token"), "s=x");
  EXPECT_EQ(QueryValue("b&token", "token"), "");
  EXPECT_EQ(QueryValue("tokens=1&xtoken=2", "token"), std::nullopt);
  EXPECT_EQ(QueryValue("", "token"), std::nullopt);
}

// Each row runs in order against the same components; the effects are checked after.
TEST(ConsoleApi, RequestsAnswerWithTheRightStatus) {
  MainWindow main;
  Machine m("m1", "NSE-CM", "Exchange Data");
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    std::string method, path, body;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/api/components", "", 200},
      {"GET", "/api/components/M1", "", 200},
      {"GET", "/api/components/nope", "", 404},
      {"POST", "/api/components/m1", "{}", 405},
      {"GET", "/api/components/m1/switches/Locked", "", 405},
      {"GET", "/api/elsewhere", "", 404},
      {"POST", "/api/components/m1/switches/Send%205%20Bid%2FOffers%20%3F", R"({"value":true})", 200},
      {"POST", "/api/components/m1/switches/nope", R"({"value":true})", 404},
      {"POST", "/api/components/m1/switches/Locked", R"({"value":true})", 409},
      {"POST", "/api/components/m1/switches/Locked", R"({"value":"yes"})", 400},
      {"POST", "/api/components/m1/switches/Locked", "{bad json", 400},
      {"POST", "/api/components/m1/switches/Locked", deep, 400},
      {"POST", "/api/components/m1/switches/Lo%zzked", R"({"value":true})", 400},
      {"POST", "/api/components/m1/fields/port", R"({"value":"7010"})", 200},
      {"POST", "/api/components/m1/fields/port", R"({"value":"70x"})", 422},
      {"POST", "/api/components/m1/fields/port", R"({"value":7011})", 400},
      {"POST", "/api/components/m1/fields/Version", R"({"value":"2"})", 409},
      {"POST", "/api/components/m1/commands/Reset", "", 200},
      {"POST", "/api/components/m1/commands/Restart", "{}", 409},
      {"POST", "/api/components/m1/commands/Restart", R"({"confirmed":"yes"})", 400},
      {"POST", "/api/components/m1/commands/Restart", R"({"confirmed":true})", 200},
      {"POST", "/api/components/m1/commands/Explode", "{}", 404},
      {"POST", "/api/components/m1/gadgets/Reset", "{}", 404},
      {"POST", "/api/components/m1/logs/nope", R"({"clear":true})", 404},
      {"POST", "/api/components/m1/logs/Log", "{}", 400},
      {"POST", "/api/components/m1/logs/Log", R"({"clear":"yes"})", 400},
  };
  for (const Case& c : cases) {
    ApiReply reply = HandleApiRequest(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40) << ": " << reply.body;
    json body = json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << reply.body;
    if (reply.status >= 400) {
      EXPECT_TRUE(body.contains("error") || body.contains("confirm")) << reply.body;
    }
  }
  EXPECT_TRUE(m.five_levels);
  EXPECT_FALSE(m.locked);
  EXPECT_EQ(m.port, 7010);
  EXPECT_EQ(m.resets, 1);
  EXPECT_EQ(m.restarts, 1);
  // The failed field edit left its reason in the component's log.
  ASSERT_FALSE(m.Log().Lines().empty());
  EXPECT_NE(m.Log().Lines().back().find("not a number"), std::string::npos);

  json question = json::parse(HandleApiRequest("POST", "/api/components/m1/commands/restart", "").body);
  EXPECT_EQ(question["confirm"], "Do you want to restart ?");
  EXPECT_EQ(m.restarts, 1);
}

TEST(ConsoleApi, ComponentJsonCarriesEveryItemAndSurvivesBadBytes) {
  MainWindow main;
  Machine m("m1", "NSE-CM", "Exchange Data");
  Machine hidden("h1", "BSE", "Parser");
  hidden.SetVisible(false);
  m.ticks = 42;
  m.Log().Add("bad bytes \xff\xfe here");

  json all = json::parse(JsonText(ComponentsJson()));
  EXPECT_EQ(all["main"], "TFormW5TickoraMain");
  ASSERT_EQ(all["components"].size(), 3u);
  const json& c = all["components"][1];
  EXPECT_EQ(c["title"], "Machine m1");
  EXPECT_EQ(c["menu"], "NSE-CM");
  EXPECT_EQ(c["entry"], "Exchange Data");
  EXPECT_EQ(c["visible"], true);
  EXPECT_EQ(c["switches"][0], json({{"name", "Send 5 Bid/Offers ?"}, {"value", false}, {"enabled", true}}));
  EXPECT_EQ(c["switches"][1]["enabled"], false);
  EXPECT_EQ(c["fields"][0], json({{"name", "Port"}, {"value", "7005"}, {"readOnly", false}}));
  EXPECT_EQ(c["fields"][1]["readOnly"], true);
  EXPECT_EQ(c["counters"][0], json({{"name", "Ticks In"}, {"value", 42.0}}));
  EXPECT_EQ(c["commands"][0], json({{"name", "Reset"}, {"confirm", false}, {"enabled", true}}));
  EXPECT_EQ(c["commands"][1]["confirm"], true);
  EXPECT_EQ(c["logs"][0]["name"], "Log");
  EXPECT_EQ(c["logs"][0]["lines"][0], "bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here");
  EXPECT_EQ(all["components"][2]["visible"], false);
}

TEST(ConsoleFeed, SendsOnlyWhatChanged) {
  MainWindow main;
  Machine m("m1", "NSE-CM", "Exchange Data");
  ConsoleFeed feed;
  EXPECT_EQ(feed.Poll(), std::nullopt);

  m.ticks = 5;
  m.five_levels = true;
  m.port = 7100;
  m.Log().Add("one");
  m.Log().Add("two");
  json update = json::parse(feed.Poll().value());
  EXPECT_EQ(update["type"], "update");
  json change = ChangeOf(update, "m1");
  EXPECT_EQ(change["c"], 1);
  EXPECT_EQ(change["counters"], json::parse("[[0, 5.0]]"));
  EXPECT_EQ(change["switches"], json::parse("[[0, true, true]]"));
  EXPECT_EQ(change["fields"], json::parse(R"([[0, "7100"]])"));
  EXPECT_EQ(change["logs"], json::parse(R"([[0, false, ["one", "two"]]])"));
  EXPECT_TRUE(ChangeOf(update, "TFormW5TickoraMain").is_null());
  EXPECT_EQ(feed.Poll(), std::nullopt);

  m.Log().Add("three");
  change = ChangeOf(json::parse(feed.Poll().value()), "m1");
  EXPECT_EQ(change["logs"], json::parse(R"([[0, false, ["three"]]])"));
  EXPECT_FALSE(change.contains("counters"));

  // The view empties itself when it overflows; the page must drop what it shows.
  for (size_t i = 0; i < TFrameMemo::kClearAbove + 2; ++i) m.Log().Add("line " + std::to_string(i));
  change = ChangeOf(json::parse(feed.Poll().value()), "m1");
  ASSERT_EQ(change["logs"].size(), 1u);
  EXPECT_EQ(change["logs"][0][1], true);
  std::vector<std::string> expected(m.Log().Lines().begin(), m.Log().Lines().end());
  EXPECT_EQ(change["logs"][0][2], json(expected));

  // Cleared and refilled to the same count in between: still a reset.
  const size_t before = m.Log().Lines().size();
  m.Log().Clear();
  for (size_t i = 0; i < before; ++i) m.Log().Add("again " + std::to_string(i));
  change = ChangeOf(json::parse(feed.Poll().value()), "m1");
  EXPECT_EQ(change["logs"][0][1], true);
  EXPECT_EQ(change["logs"][0][2][0], "again 0");

  // A new component changes the shape: the whole list again.
  {
    Machine extra("m2", "MCX", "Parser");
    json snapshot = json::parse(feed.Poll().value());
    EXPECT_EQ(snapshot["type"], "snapshot");
    EXPECT_EQ(snapshot["components"].size(), 3u);
    extra.SetTitle("Renamed");
    EXPECT_EQ(json::parse(feed.Poll().value())["type"], "snapshot");
  }
  EXPECT_EQ(json::parse(feed.Poll().value())["type"], "snapshot");
  EXPECT_EQ(feed.Poll(), std::nullopt);
}

TEST(ConsoleApi, ClearingALogViewEmptiesItInTheServer) {
  MainWindow main;
  Machine m("m1", "NSE-CM", "Exchange Data");
  m.Log().Add("old line");
  ApiReply reply = HandleApiRequest("POST", "/api/components/m1/logs/log", R"({"clear":true})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_TRUE(m.Log().Lines().empty());
}

namespace {

// Rows that come and go, as connected clients do.
class Clients : public Component {
 public:
  Clients() : Component("clients", "Clients") {
    AddTable("Clients", {"Slot", "State"}, [this] { return rows; });
  }
  std::vector<std::vector<std::string>> rows;
};

}  // namespace

TEST(ConsoleFeed, TablesSendTheirChangedRowsAndTheRowCount) {
  MainWindow main;
  Clients c;
  c.rows = {{"1", "ready"}, {"2", "ready"}, {"3", "ready"}};
  ConsoleFeed feed;
  const json snapshot = json::parse(feed.Snapshot());
  const json& table = snapshot["components"][1]["tables"][0];
  EXPECT_EQ(table["columns"], json::parse(R"(["Slot", "State"])"));
  EXPECT_EQ(table["rows"].size(), 3u);

  struct Step {
    std::vector<std::vector<std::string>> rows;
    const char* expected;  // the table's change entry; "" for none
  };
  const Step steps[] = {
      {{{"1", "ready"}, {"2", "backed up"}, {"3", "ready"}}, R"([[0, 3, [[1, ["2", "backed up"]]]]])"},
      {{{"1", "ready"}, {"2", "backed up"}}, R"([[0, 2, []]])"},
      {{{"1", "ready"}, {"2", "backed up"}}, ""},
      {{{"1", "ready"}, {"2", "ready"}, {"4", "ready"}}, R"([[0, 3, [[1, ["2", "ready"]], [2, ["4", "ready"]]]]])"},
  };
  for (const Step& step : steps) {
    c.rows = step.rows;
    const auto update = feed.Poll();
    if (!*step.expected) {
      EXPECT_EQ(update, std::nullopt);
      continue;
    }
    ASSERT_TRUE(update);
    EXPECT_EQ(ChangeOf(json::parse(*update), "clients")["tables"], json::parse(step.expected)) << *update;
  }
}

namespace {

// A latency histogram and rates over totals, as the main window and a feed connection declare them.
class Timings : public Component {
 public:
  Timings() : Component("timings", "Timings") {
    AddHistogram("Broadcast latency", latency);
    AddRate("Packets/s", packets);
    AddRate("Bytes/s", [this] { return bytes; });
    SetDecodedBy("parser");
  }
  THistogram latency;
  int64_t packets = 0;
  double bytes = 0;
};

}  // namespace

TEST(ConsoleFeed, HistogramsGoOutInOneShapeWithEachBucketsOwnCount) {
  MainWindow main;
  Timings t;
  for (int64_t us : {10, 50, 51, 700, 700, 2'000'000}) t.latency.Observe(us);
  ConsoleFeed feed;
  const json snapshot = json::parse(feed.Snapshot());
  const json& c = snapshot["components"][1];
  EXPECT_EQ(c["decodedBy"], "parser");
  const json& h = c["histograms"][0];
  EXPECT_EQ(h["name"], "Broadcast latency");
  EXPECT_EQ(h["count"], 6);
  EXPECT_EQ(h["over"], 1);
  ASSERT_EQ(h["buckets"].size(), THistogram::kBoundsUs.size());
  // Not cumulative: <= 50 us holds two, <= 100 us one, <= 1000 us two.
  const std::vector<std::pair<int64_t, int64_t>> expected = {{50, 2}, {100, 1}, {250, 0}, {500, 0}, {1000, 2}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(h["buckets"][i]["le_us"], expected[i].first);
    EXPECT_EQ(h["buckets"][i]["count"], expected[i].second) << "bucket " << i;
  }

  EXPECT_EQ(feed.Poll(), std::nullopt);
  t.latency.Observe(300);
  const json change = ChangeOf(json::parse(feed.Poll().value()), "timings");
  ASSERT_EQ(change["histograms"].size(), 1u);
  EXPECT_EQ(change["histograms"][0][0], 0);
  EXPECT_EQ(change["histograms"][0][1]["count"], 7);
  EXPECT_EQ(change["histograms"][0][1]["buckets"][3]["count"], 1);  // <= 500 us
  EXPECT_EQ(feed.Poll(), std::nullopt);
}

TEST(ComponentRates, AreWorkedOutOnceASecondFromTheTotals) {
  Timings t;
  auto rate = [&](const char* name) {
    for (const auto& c : t.Counters())
      if (c.name == name) return c.get();
    return -1.0;
  };
  struct Step {
    double at;  // seconds
    int64_t packets;
    double bytes;
    double packets_per_s, bytes_per_s;
  };
  const Step steps[] = {
      {100.0, 10, 1000, 0, 0},     // the first sample has nothing to compare with
      {101.0, 60, 6000, 50, 5000},
      {101.5, 500, 9000, 50, 5000},  // too soon: the rates stay
      {103.0, 560, 9000, 250, 1500},  // over the 2 s since the last sample
      {104.0, 20, 100, 0, 0},      // the totals restarted (a socket reopened)
      {105.0, 40, 300, 20, 200},
      {108.0, 41, 302, 0.3, 0.7},  // to a tenth
  };
  for (const Step& s : steps) {
    t.packets = s.packets;
    t.bytes = s.bytes;
    Component::SampleRates(s.at);
    EXPECT_DOUBLE_EQ(rate("Packets/s"), s.packets_per_s) << "at " << s.at;
    EXPECT_DOUBLE_EQ(rate("Bytes/s"), s.bytes_per_s) << "at " << s.at;
  }
  // Each sample is kept (the one too soon is no sample), the last ten minutes of them.
  const auto history = [&](const char* name) {
    for (const auto& c : t.Counters())
      if (c.name == name && c.history) return std::vector<double>(c.history->begin(), c.history->end());
    return std::vector<double>{};
  };
  EXPECT_EQ(history("Packets/s"), (std::vector<double>{0, 50, 250, 0, 20, 0.3}));
  for (int i = 0; i < 700; ++i) Component::SampleRates(109.0 + i);
  EXPECT_EQ(history("Bytes/s").size(), Component::kRateHistory);
}
