// /metrics of a real server fed by every exchange's simulator, read as a
// strict scraper and as promtool read it; the alert rules and the dashboard
// checked against the families it serves.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "console/Metrics.h"
#include "testing/Process.h"
#include "testing/PromText.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;

namespace {

// Families the health checks add beside the components' own.
const std::set<std::string> kHealthFamilies = {"tickora_feed_silent",          "tickora_feed_silence_alarms_total",
                                               "tickora_health_state",         "tickora_client_slow",
                                               "tickora_slow_clients",         "tickora_slow_client_events_total"};
// Served only while a NATS stream is configured, which this server has not.
const std::set<std::string> kNatsFamilies = {"tickora_nats_outbox_messages", "tickora_nats_outbox_seconds_left"};

// Every tickora_/process_ name in a query, with a histogram's suffixes cut.
std::set<std::string> FamiliesIn(const std::string& query) {
  // Collects every family name the query mentions; a histogram's _bucket, _sum or _count suffix is
  // cut only from names containing "_seconds", so tickora_x_seconds_bucket becomes
  // tickora_x_seconds while tickora_x_count stays as it is.
  std::set<std::string> out;
  static const std::regex name("\\b((tickora|process)_[a-z0-9_]+)");
  for (auto it = std::sregex_iterator(query.begin(), query.end(), name); it != std::sregex_iterator(); ++it) {
    std::string n = (*it)[1];
    for (const std::string suffix : {"_bucket", "_sum", "_count"})
      if (n.size() > suffix.size() && n.ends_with(suffix) && n.find("_seconds") != std::string::npos)
        n.resize(n.size() - suffix.size());
    out.insert(n);
  }
  return out;
}

// The names inside rate(...)/increase(...): these must be counters.
std::set<std::string> RatedIn(const std::string& query) {
  std::set<std::string> out;
  // Group 2 is the name passed to the function; a rated name ending in _bucket is kept whole here
  // and mapped to its histogram family by the caller.
  static const std::regex rated("\\b(rate|irate|increase)\\(\\s*((tickora|process)_[a-z0-9_]+)");
  for (auto it = std::sregex_iterator(query.begin(), query.end(), rated); it != std::sregex_iterator(); ++it)
    out.insert((*it)[2]);
  return out;
}

// Walks the dashboard JSON at any depth and collects each string held under an "expr" or "query"
// key; any other value, or a non-string under those keys, is searched further.
void Exprs(const nlohmann::json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if ((k == "expr" || k == "query") && v.is_string()) out.push_back(v.get<std::string>());
      else Exprs(v, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) Exprs(v, out);
  }
}

// Reads the YAML line by line rather than parsing it, so only the text following "expr:" on that
// same line is taken.
std::vector<std::string> RuleExprs(const std::string& yaml) {
  std::vector<std::string> out;
  std::istringstream in(yaml);
  std::string line;
  static const std::regex expr("^\\s*expr:\\s*(.+)$");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, expr)) out.push_back(m[1]);
  return out;
}

// Both paths are built from the source directory given at compile time.
const std::string kAlerts = std::string(TICKORA_SOURCE_DIR) + "/deploy/prometheus-alerts.yml";
const std::string kDashboard = std::string(TICKORA_SOURCE_DIR) + "/deploy/grafana-dashboard.json";

}  // namespace

TEST(Metrics, RunningServerWithEveryFeedIsScrapedCleanly) {
  TempDir root;
  WriteDemoMasters(root.Path());
  const std::vector<int> ports = OpenEveryFeedPort(root.Path());
  TickoraProcess server(root.Path(), {"--port", "0"});
  ASSERT_NE(server.Port(), 0) << server.Process().Output();
  auto sims = StartFeedSims(root.Path(), ports, 100);
  // Scraped once every parser has counted a message code.
  std::string text;
  PromText parsed;
  // Each poll rescrapes and overwrites text and parsed, so after the wait both hold the last
  // scrape, which every check below uses.
  auto every_feed_decoded = [&] {
    text = HttpRequest(server.Console(), "GET", "/metrics").body;
    parsed = ParsePromText(text);
    auto it = parsed.families.find("tickora_parser_messages_total");
    if (it == parsed.families.end()) return false;
    std::set<std::string> decoded;
    for (const auto& s : it->second.samples)
      if (s.value != "0") decoded.insert(s.labels.at("feed"));
    for (const auto& f : kEveryExchangeFeed)
      if (!decoded.count(f.connection)) return false;
    return true;
  };
  EXPECT_TRUE(WaitUntil(every_feed_decoded, 60s)) << text;
  // The simulators are stopped once the scrape is in hand; the remaining checks only read the
  // captured text.
  for (auto& sim : sims) sim->Signal(SIGTERM);

  EXPECT_TRUE(parsed.errors.empty()) << ::testing::PrintToString(parsed.errors);
  EXPECT_EQ(text.find("NaN"), std::string::npos);
  // No component's name inside a family's name: names are in labels.
  std::set<std::string> component_names;
  const auto components = nlohmann::json::parse(HttpRequest(server.Console(), "GET", "/api/components").body, nullptr, false);
  ASSERT_FALSE(components.is_discarded());
  for (const auto& c : components["components"]) {
    const std::string name = c["name"];
    // These are the words of their role (the fan-out's "Main", the client "Messages", the "Console",
    // the server's overall "Health").
    if (name == "Main" || name == "Messages" || name == "Console" || name == "Health") continue;
    component_names.insert(SnakeCase(name));
    std::string squashed;
    for (char ch : name)
      if (std::isalnum(static_cast<unsigned char>(ch))) squashed += static_cast<char>(std::tolower(ch));
    // Both spellings are checked: "TCP Server" also gives "tcpserver", which must not appear
    // inside any family name either.
    component_names.insert(squashed);
  }
  // More than twenty names shows the component list was actually read, so the checks below cannot
  // pass on an empty set.
  ASSERT_GT(component_names.size(), 20u);
  for (const auto& [family, f] : parsed.families) {
    // A family is a counter exactly when its name ends in _total, in both directions.
    EXPECT_EQ(family.ends_with("_total"), f.type == "counter") << family << " is a " << f.type;
    for (const std::string& c : component_names)
      if (c.size() > 2) {
        EXPECT_EQ(family.find(c), std::string::npos) << family << " holds " << c;
      }
    // Rejects unit or percentile abbreviations as whole name segments, such as _us, _mb, _s or
    // _p99, and also "totalmb" and "msg_" followed by a digit.
    EXPECT_FALSE(std::regex_search(family, std::regex("_(us|mb|s|p\\d+)(_|$)|totalmb|msg_\\d"))) << family;
    EXPECT_EQ(f.help.find(TICKORA_SOURCE_DIR), std::string::npos) << family;
  }
  for (const char* family : {"tickora_feed_received_bytes_total", "tickora_link_connected", "tickora_build_info",
                             "tickora_data_root_free_bytes", "process_cpu_seconds_total",
                             "tickora_client_port_clients_connected", "tickora_client_port_listening"})
    EXPECT_TRUE(parsed.families.count(family)) << family;

  // The dashboard and the alert rules ask only for what is served, and take
  // rates of counters only.
  std::vector<std::string> queries = RuleExprs(ReadFileText(kAlerts));
  // At least six rule expressions guards against the line reader finding none, which would let the
  // loop below pass trivially.
  ASSERT_GE(queries.size(), 6u);
  Exprs(nlohmann::json::parse(ReadFileText(kDashboard)), queries);
  for (const std::string& q : queries) {
    for (const std::string& family : FamiliesIn(q))
      EXPECT_TRUE(parsed.families.count(family) || kHealthFamilies.count(family) || kNatsFamilies.count(family))
          << family << " in " << q;
    for (const std::string& family : RatedIn(q)) {
      // A _bucket name loses its last seven characters so it is looked up as its histogram family;
      // a family the scrape does not serve passes only if its name ends in _total.
      auto it = parsed.families.find(family.ends_with("_bucket") ? family.substr(0, family.size() - 7) : family);
      if (it != parsed.families.end())
        EXPECT_TRUE(it->second.type == "counter" || it->second.type == "histogram") << "rate of a gauge: " << q;
      else
        EXPECT_TRUE(family.ends_with("_total")) << q;
    }
  }

  // The promtool check comes last, so skipping it cannot hide the failures already recorded above.
  if (PromtoolPath().empty()) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh installs it)";
  // The captured scrape text is passed to promtool's metrics check, and any output at all counts
  // as a finding.
  const auto [status, said] = RunPromtool({"check", "metrics"}, text);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << said;
}

TEST(Metrics, AlertRulesPassPromtool) {
  if (PromtoolPath().empty()) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh installs it)";
  // The alert rules file is checked on its own, with no server running, and promtool must report
  // SUCCESS.
  const auto [status, said] = RunPromtool({"check", "rules", kAlerts});
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("SUCCESS"), std::string::npos) << said;
}
