// The real tickora process with its BSE and MCX channels: the parsers' and
// builders' counters on /metrics, and a start without masters that goes on
// with one clear line per builder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Every log line of the named component.
std::string LogText(uint16_t port, const std::string& component) {
  // Fetches /api/components and gathers the log lines of the one component whose name matches.
  // Each line is written out with dump(), so string lines keep their JSON quotes and escapes;
  // callers only search this text with find, so that does not matter.
  const HttpReply r = HttpRequest(port, "GET", "/api/components");
  const json list = json::parse(r.body, nullptr, false);
  std::string out;
  // A body that does not parse yields a discarded value, not an object, so the result is empty and
  // the caller's wait just polls again.
  if (!list.is_object()) return out;
  for (const auto& c : list["components"])
    if (c["name"] == component)
      for (const auto& log : c["logs"])
        for (const auto& line : log["lines"]) out += line.dump() + "\n";
  return out;
}

}  // namespace

TEST(ExchangeChannels, CountersShowAndMissingMastersDoNotStopTheStart) {
  // Each pass gets its own temporary directory, so the start without masters cannot see files
  // written by the other pass.
  for (const bool with_masters : {false, true}) {
    SCOPED_TRACE(with_masters ? "demo masters" : "no masters");
    TempDir dir;
    const std::string root = dir / "var";
    if (with_masters) {
      // The demo masters are written under root before the server starts, because the builders
      // load their masters during the start.
      ChildProcess sim(ProgramPath("tickora-feedsim"), {"masters", "--root", root}, dir / "sim.log");
      ASSERT_EQ(sim.Wait(60s), 0) << sim.Output();
    }
    ChildProcess server(ProgramPath("tickora"), {"--root", root, "--console", "127.0.0.1:0", "--port", "0"},
                        dir / "out.log");
    const uint16_t port = ConsolePort(server);
    ASSERT_NE(port, 0) << server.Output();
    std::string bse, mcx;
    // The builders log their master files at start; polling until both file names appear keeps the
    // checks below from reading the logs too early.
    ASSERT_TRUE(WaitUntil(
        [&] {
          bse = LogText(port, "IML2Tick2");
          mcx = LogText(port, "MCXExchFeed2Tick2");
          return bse.find("Cash.dbf") != std::string::npos && mcx.find("MCXMASTERV4") != std::string::npos;
        },
        20s))
        << bse << mcx << server.Output();
    if (with_masters) {
      // With the demo set, each line names the file with its record count: 600 BSE cash records
      // and 30 MCX records.
      EXPECT_NE(bse.find("Cash.dbf 600"), std::string::npos) << bse;
      EXPECT_NE(mcx.find("MCXMASTERV4.dbf 30"), std::string::npos) << mcx;
    } else {
      EXPECT_NE(bse.find("every BSE scrip code is missing"), std::string::npos) << bse;
      EXPECT_NE(mcx.find("every MCX token is missing"), std::string::npos) << mcx;
    }
    // The later steps of the start ran all the same.
    const std::string main_log = LogText(port, "Main");
    // No "failed" anywhere in Main's log, together with "Started as", shows that missing masters
    // did not abort a later start step.
    EXPECT_EQ(main_log.find("failed"), std::string::npos) << main_log;
    EXPECT_NE(main_log.find("Started as"), std::string::npos) << main_log;

    const HttpReply metrics = HttpRequest(port, "GET", "/metrics");
    ASSERT_EQ(metrics.status, 200);
    // Each series name ends in a space, so a match is the full name with its labels followed by
    // its value, not a longer name that only begins the same way.
    for (const char* name : {"tickora_parser_messages_total{feed=\"BSE\",code=\"1906\"} ",
                             "tickora_parser_unknown_codes_total{feed=\"BSE\"} ", "tickora_parser_blocks_total{feed=\"BSE\"} ",
                             "tickora_parser_blocks_total{feed=\"MCX\"} ",
                             "tickora_parser_decompress_failures_total{feed=\"MCX\"} ",
                             "tickora_parser_unknown_codes_total{feed=\"MCX\"} ",
                             "tickora_parser_messages_total{feed=\"MCX\",code=\"31038\"} ",
                             "tickora_builder_missing_tokens_total{builder=\"IML2Tick2\"} ",
                             "tickora_builder_ticks_total{builder=\"MCXExchFeed2Tick2\"} "})
      EXPECT_NE(metrics.body.find(name), std::string::npos) << name;
    // Exit needs confirmed set to true; the server must then exit with status 0 within 20 seconds,
    // so the next pass starts with nothing left running.
    EXPECT_EQ(HttpRequest(port, "POST", "/api/components/Main/commands/Exit", R"({"confirmed":true})").status, 200);
    EXPECT_EQ(server.Wait(20s), std::optional<int>(0)) << server.Output();
  }
}
