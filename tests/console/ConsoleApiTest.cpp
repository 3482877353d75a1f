/*
 * Exercises the console's HTTP API and its change feed against live components. Each Machine or
 * other Component built after MainWindow joins the component list, with the main window at index
 * 0. Tests cover percent decoding and query parsing, status codes and side effects of requests,
 * the component JSON, and path display. They also cover how ConsoleFeed::Poll sends snapshots
 * versus per-index changes, and how rates are sampled.
 */
#include "console/ConsoleApi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <filesystem>
#include <sstream>

#include "console/ConsoleTestKit.h"
#include "support/CounterLabels.h"
#include "testing/TempDir.h"

using nlohmann::json;

TEST(ConsoleApi, PercentDecodingAndQueries) {
  std::string out;
  // Escapes decode to bytes; '+' stays literal unless the third argument asks for form decoding.
  EXPECT_TRUE(PercentDecode("Send%205%20Bid%2FOffers%20%3F", out));
  EXPECT_EQ(out, "Send 5 Bid/Offers ?");
  EXPECT_TRUE(PercentDecode("a+b", out));
  EXPECT_EQ(out, "a+b");
  EXPECT_TRUE(PercentDecode("a+b", out, true));
  EXPECT_EQ(out, "a b");
  // A lone '%', a single hex digit, a non-hex digit or "%%" makes decoding fail.
  for (const char* broken : {"%", "%2", "abc%g0", "%%"}) EXPECT_FALSE(PercentDecode(broken, out)) << broken;

  // Keys match whole names only, values are percent-decoded, and a bare key gives an empty string
  // while an absent one gives nullopt.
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
  // Names match without case ("M1", and "restart" below). The rows cover unknown names (404), the
  // wrong method (405), Locked and the read-only Version (409), and non-boolean values, broken or
  // deeply nested JSON and bad escapes (400). They also cover text that is not a number (422) and
  // Restart, which needs "confirmed": true.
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
    // Every reply, errors included, must be valid JSON.
    json body = json::parse(reply.body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << reply.body;
    if (reply.status >= 400) {
      EXPECT_TRUE(body.contains("error") || body.contains("confirm")) << reply.body;
    }
  }
  // Only accepted requests left effects: the first switch, port 7010, one reset and one confirmed
  // restart, while Locked stayed false.
  EXPECT_TRUE(m.five_levels);
  EXPECT_FALSE(m.locked);
  EXPECT_EQ(m.port, 7010);
  EXPECT_EQ(m.resets, 1);
  EXPECT_EQ(m.restarts, 1);
  // The failed field edit left its reason in the component's log.
  ASSERT_FALSE(m.Log().Lines().empty());
  EXPECT_NE(m.Log().Lines().back().find("not a number"), std::string::npos);

  // An unconfirmed restart only returns the question and runs nothing.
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

  // The hidden component is still listed with visible false, so the list holds 3.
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
  EXPECT_EQ(c["fields"][0], json({{"name", "Port"}, {"value", "47005"}, {"readOnly", false}}));
  EXPECT_EQ(c["fields"][1]["readOnly"], true);
  EXPECT_EQ(c["counters"][0], json({{"name", "Ticks In"}, {"value", 42.0}}));
  EXPECT_EQ(c["commands"][0], json({{"name", "Reset"}, {"confirm", false}, {"enabled", true}}));
  EXPECT_EQ(c["commands"][1]["confirm"], true);
  EXPECT_EQ(c["logs"][0]["name"], "Log");
  // Each invalid byte becomes U+FFFD (EF BF BD), keeping the JSON valid.
  EXPECT_EQ(c["logs"][0]["lines"][0], "bad bytes \xEF\xBF\xBD\xEF\xBF\xBD here");
  EXPECT_EQ(all["components"][2]["visible"], false);
}

// Paths in the system's own form also show where they are below the data root,
// and counters with a label show it; what the components hold stays as it is.
TEST(ConsoleApi, PathsAndMessageCodesShowReadably) {
  TempDataRoot root;
  // The directory is created in a different case from the field's path, so realPath must take the
  // case found on disk.
  std::filesystem::create_directories(root / "zelvane/RawData");
  MainWindow main;
  Machine m("m1", "NSE-CM", "Exchange Data");
  std::string file = "\\Zelvane\\rawdata\\20261213\\CM.raw";
  m.AddField("File", [&file] { return file; });
  m.AddField("Escaping", [] { return std::string("\\zelvane\\..\\..\\etc\\passwd"); });
  m.AddCounter("Msg 6501", m.ticks, Component::CounterKind::Total);
  SetCounterLabel("m1", "Msg 6501", "6501 journal/market status");
  ConsoleFeed feed;

  const json c = json::parse(JsonText(ComponentsJson()))["components"][1];
  struct Case {
    size_t field;
    json value, real;
  } cases[] = {
      {2, file, root / "zelvane/RawData/20261213/CM.raw"},  // the existing entries' case
      {3, "\\zelvane\\..\\..\\etc\\passwd", nullptr},       // would leave the root
      {0, "47005", nullptr},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c["fields"][k.field]["value"], k.value);
    EXPECT_EQ(c["fields"][k.field].value("realPath", json(nullptr)), k.real) << k.value;
  }
  // Only a counter given a label carries the "label" key.
  EXPECT_EQ(c["counters"][1], json({{"name", "Msg 6501"}, {"value", 0.0}, {"label", "6501 journal/market status"}}));
  EXPECT_FALSE(c["counters"][0].contains("label"));

  file = "\\zelvane\\rawdata\\x.raw";
  m.port = 7100;
  const json change = ChangeOf(json::parse(feed.Poll().value()), "m1");
  // A path field's change entry carries its realPath as a third element; x.raw need not exist for
  // it to resolve under RawData.
  EXPECT_EQ(change["fields"], json::array({json::array({0, "7100"}),
                                           json::array({2, file, root / "zelvane/RawData/x.raw"})}));
}

// The owner's menu order reaches the page by every road the state takes.
TEST(ConsoleApi, TheOwnersMenusGoWithTheComponents) {
  MainWindow main;
  Machine m("m1", "Zeta", "Exchange Data");
  const std::vector<std::string> menus = {"Alpha", "Sending"};
  const json expected = json::array({"Alpha", "Sending"});
  // The same menus list must appear in ComponentsJson, the GET reply and a feed snapshot; a feed
  // built without menus sends an empty array.
  EXPECT_EQ(json::parse(JsonText(ComponentsJson(menus)))["menus"], expected);
  EXPECT_EQ(json::parse(HandleApiRequest("GET", "/api/components", "", menus).body)["menus"], expected);
  const json snapshot = json::parse(ConsoleFeed(menus).Snapshot());
  EXPECT_EQ(snapshot["menus"], expected);
  EXPECT_EQ(snapshot["components"].size(), 2u);
  EXPECT_EQ(json::parse(ConsoleFeed().Snapshot())["menus"], json::array());
}

TEST(ConsoleFeed, SendsOnlyWhatChanged) {
  MainWindow main;
  Machine m("m1", "NSE-CM", "Exchange Data");
  ConsoleFeed feed;
  // The feed starts from the current state, so a first Poll with nothing changed returns nullopt.
  EXPECT_EQ(feed.Poll(), std::nullopt);

  m.ticks = 5;
  m.five_levels = true;
  m.port = 7100;
  m.Log().Add("one");
  m.Log().Add("two");
  json update = json::parse(feed.Poll().value());
  EXPECT_EQ(update["type"], "update");
  // Entries are per index: counters [i, value], switches [i, value, enabled], fields [i, value],
  // logs [i, reset, new lines, total]; the unchanged main window gets no entry.
  json change = ChangeOf(update, "m1");
  EXPECT_EQ(change["c"], 1);
  EXPECT_EQ(change["counters"], json::parse("[[0, 5.0]]"));
  EXPECT_EQ(change["switches"], json::parse("[[0, true, true]]"));
  EXPECT_EQ(change["fields"], json::parse(R"([[0, "7100"]])"));
  EXPECT_EQ(change["logs"], json::parse(R"([[0, false, ["one", "two"], 2]])"));
  EXPECT_TRUE(ChangeOf(update, "TFormW5TickoraMain").is_null());
  EXPECT_EQ(feed.Poll(), std::nullopt);

  m.Log().Add("three");
  change = ChangeOf(json::parse(feed.Poll().value()), "m1");
  // Only the new line and the total are sent, and unchanged kinds are left out.
  EXPECT_EQ(change["logs"], json::parse(R"([[0, false, ["three"], 3]])"));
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
    // Adding, retitling or (at the scope's end) removing a component makes the next poll a full
    // snapshot.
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
  // The table reads rows through the lambda on each poll.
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
  // Entries are [table index, row count, [[row index, row]...]]; a shrink sends only the new
  // count, and an identical table sends nothing.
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
  // Bounds are inclusive, so 10 and 50 land in <= 50, 51 in <= 100 and both 700s in <= 1000.
  // 2,000,000 is past the last bound, so it counts in "over", yet still in the total of 6.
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
  // A changed histogram is resent whole under its index, here with count 7.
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
  // At 103 the rate spans 2 s since the sample at 101: (560 - 60) / 2 = 250. At 104 the totals
  // fell, giving 0. At 108, 1 / 3 rounds to 0.3 and 2 / 3 to 0.7.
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
    // SampleRates is static, so one call samples every component's rates at that time in seconds.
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
  // The sample at 101.5 is missing, since a sample less than a second after the last one is not
  // kept.
  EXPECT_EQ(history("Packets/s"), (std::vector<double>{0, 50, 250, 0, 20, 0.3}));
  // 700 more one-second samples cap the history at kRateHistory, dropping the oldest.
  for (int i = 0; i < 700; ++i) Component::SampleRates(109.0 + i);
  EXPECT_EQ(history("Bytes/s").size(), Component::kRateHistory);
}
