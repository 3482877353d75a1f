// The real tickora process wires the NCDEX channel: without a token file it
// still starts (one clear line in the NCDEX builder's log), and the NCDEX
// parser's counters, message counts by code included, are on the console
// and in /metrics.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const json* FindComponent(const json& list, const std::string& name) {
  for (const auto& c : list["components"])
    if (c["name"] == name) return &c;
  return nullptr;
}

}  // namespace

TEST(NcdexChannel, StartsWithoutATokenFileAndShowsItsCounters) {
  TempDir root;
  ChildProcess server(ProgramPath("tickora"), {"--root", root / "var", "--console", "127.0.0.1:0", "--port", "0"},
                      root / "out.log");
  const uint16_t port = ConsolePort(server);
  ASSERT_NE(port, 0) << server.Output();
  // Start-up went on past the NCDEX channel: the client server listens.
  ASSERT_TRUE(server.WaitForLine("clients: port", 20s)) << server.Output();

  json list;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const HttpReply r = HttpRequest(port, "GET", "/api/components");
        list = json::parse(r.body, nullptr, false);
        return r.status == 200 && FindComponent(list, "NCX2Tick2") && FindComponent(list, "ParserNCX");
      },
      10s));
  const json& builder = *FindComponent(list, "NCX2Tick2");
  EXPECT_EQ(builder["menu"], "NCDEX");
  int missing_file_lines = 0;
  for (const auto& log : builder["logs"])
    for (const auto& line : log["lines"])
      missing_file_lines += line.dump().find("Q8NCXScripsV3.dat cannot be read") != std::string::npos;
  EXPECT_EQ(missing_file_lines, 1) << builder.dump();

  const HttpReply metrics = HttpRequest(port, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const char* name : {"tickora_parser_blocks_total{feed=\"NCDEX\"} ",
                           "tickora_parser_messages_total{feed=\"NCDEX\",code=\"7208\"} ",
                           "tickora_parser_messages_total{feed=\"NCDEX\",code=\"7130\"} ",
                           "tickora_parser_unknown_codes_total{feed=\"NCDEX\"} ",
                           "tickora_parser_decompress_failures_total{feed=\"NCDEX\"} ",
                           "tickora_builder_missing_tokens_total{builder=\"NCX2Tick2\"} "})
    EXPECT_NE(metrics.body.find(name), std::string::npos) << name;
}
