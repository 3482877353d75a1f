// tickora-feedsim: synthetic exchange feeds and the demo scrip masters
// that match them.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "NcdexFeed.h"
#include "NseCashFeed.h"
#include "FeedBse.h"
#include "FeedMcx.h"
#include "NseCfFeed.h"
#include "NseFoFeed.h"
#include "store/DemoMasters.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"

namespace {

// "YYYY-MM-DD": the trading day the expiries follow.
bool ParseDate(const std::string& text, TDateTime& out) {
  int y, m, d;
  char tail;
  // A fourth conversion means text follows the date, so the date is rejected.
  if (std::sscanf(text.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3) return false;
  if (y < 1990 || y > 2100 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  out = EncodeDateTime(y, m, d);
  // The date is accepted only when decoding the encoded value gives back the same day.
  return DecodeDateTime(out).day == d;
}

// Returns 2 for a bad date and 1 when writing fails. The data root is set first, so the masters
// folder resolves under it.
int WriteMasters(const std::string& root, const std::string& date) {
  SetDataRoot(root);
  TDateTime day = Now();
  if (!date.empty() && !ParseDate(date, day)) {
    std::fprintf(stderr, "tickora-feedsim: not a date (YYYY-MM-DD): %s\n", date.c_str());
    return 2;
  }
  const demo::TMasterSet set = demo::BuildMasterSet(day);
  std::string error;
  if (!demo::WriteMasterSet(set, TMasterTable::kMastersDir, &error)) {
    std::fprintf(stderr, "tickora-feedsim: writing the masters failed: %s\n", error.c_str());
    return 1;
  }
  // A map, so the summary lists tick letters in order.
  std::map<char, int> per_exchange;
  for (const demo::TInstrument& in : set.instruments) ++per_exchange[in.exch];
  std::printf("demo masters for %s in %s\n", FormatDateTime("yyyy-mm-dd", day).c_str(),
              MapPath(TMasterTable::kMastersDir).c_str());
  std::printf("  Cash %zu, FUTURE %zu, OPTION %zu, MCXMASTERV4 %zu, Q8NCXScripsV3.dat %zu records\n", set.cash.size(),
              set.futures.size(), set.options.size(), set.mcx.size(), set.ncdex.size());
  std::printf("  instruments by tick letter:");
  for (const auto& [exch, n] : per_exchange) std::printf(" %c %d", exch, n);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tickora-feedsim: synthetic exchange feeds and their demo masters"};
  app.require_subcommand(1);
  // The default root is TICKORA_ROOT when that is set, otherwise ./var.
  std::string root = std::getenv("TICKORA_ROOT") ? std::getenv("TICKORA_ROOT") : "./var";
  std::string date;
  CLI::App* masters = app.add_subcommand("masters", "write the demo scrip masters into the data root");
  masters->add_option("--root", root, "data root (default ./var, or TICKORA_ROOT)");
  masters->add_option("--date", date, "trading day the contract expiries follow (YYYY-MM-DD, default today)");
  // Each feed registers itself; its run sets the exit code.
  int exit_code = 0;
  AddNseCashCommand(app, exit_code);
  AddBseCommands(app, exit_code);
  AddMcxCommand(app, exit_code);
  AddNcdexCommand(app, exit_code);
  AddNseFoCommand(app, exit_code);
  AddNseCfCommand(app, exit_code);
  // Returns on a parse error or help. A chosen feed's callback runs during parsing, so the feed
  // has run by the time this returns.
  CLI11_PARSE(app, argc, argv);
  // masters has no callback, so it is run here after parsing.
  if (masters->parsed()) return WriteMasters(root, date);
  return exit_code;
}
