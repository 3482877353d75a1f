// The command-line tools as a newcomer runs them: a mistyped root or a new
// output folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "PushedTrades.h"
#include "testing/Process.h"
#include "testing/TempDir.h"
#include "ticks/TickStructureConversions.h"

using namespace std::chrono_literals;

TEST(CommandLine, T13RefusesAMissingRootAndWritesToZelvaneIntra) {
  TempDir tmp;
  Tick2 t = PushedTrade(22);
  t.SetTickTime(DateTimeToTickTime(EncodeDateTime(2026, 12, 11, 10, 0, 0)));
  const std::string file = tmp / "20261211.t2";
  ASSERT_TRUE(AppendTickFile(file, {t}));

  // The root points at a folder never created; the tool must exit with 2, name the missing root in
  // its output, and not create it.
  ChildProcess missing(ProgramPath("tickora-t13"), {"--root", tmp / "typo", "--quiet", file}, tmp / "missing.log");
  EXPECT_EQ(missing.Wait(20s), std::optional<int>(2)) << missing.Output();
  EXPECT_NE(missing.Output().find("the data root " + (tmp / "typo") + " does not exist"), std::string::npos)
      << missing.Output();
  EXPECT_FALSE(std::filesystem::exists(tmp / "typo"));

  // Unlike the first run, this root exists before the tool starts; the converted file lands under
  // zelvane/intra, named by the tick's date with N and .T13.
  std::filesystem::create_directories(tmp / "var");
  ChildProcess convert(ProgramPath("tickora-t13"), {"--root", tmp / "var", "--quiet", file}, tmp / "convert.log");
  EXPECT_EQ(convert.Wait(20s), std::optional<int>(0)) << convert.Output();
  EXPECT_TRUE(std::filesystem::exists(tmp / "var/zelvane/intra/20261211N.T13")) << convert.Output();
}

TEST(CommandLine, FeedsimMakesTheFolderOfItsDump) {
  TempDir tmp;
  // Neither new nor folder exists yet, so the dump can only be written if the tool creates its
  // parent folders.
  const std::string dump = tmp / "new/folder/cash.raw";
  ChildProcess sim(ProgramPath("tickora-feedsim"), {"nse-cash", "--out", dump, "--count", "3", "--fast"},
                   tmp / "sim.log");
  EXPECT_EQ(sim.Wait(60s), std::optional<int>(0)) << sim.Output();
  EXPECT_GT(std::filesystem::file_size(dump), 0u);
}

// A mistyped setting name is refused, with the name meant, unless a scope
// says it is wanted as typed; an unknown command says so.
TEST(CommandLine, SettingsRefuseNamesNothingReads) {
  // All cases share this one root, so a value stored by an earlier case is still there for later
  // runs and for the list below.
  TempDir root;
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {{"settings", "set", "NSE CashUdpRPort", "34330"}, 0, "integer\tNSE CashUdpRPort\t34330"},
      {{"settings", "set", "nse cashudprport", "34331"}, 0, "integer\tnse cashudprport\t34331"},
      {{"settings", "set", "NSE CashUdpRPrt", "34330"}, 2,
       "\"NSE CashUdpRPrt\" is not a setting the server reads (did you mean \"NSE CashUdpRPort\"?)"},
      {{"settings", "set", "MyOwnNote", "x"}, 2, "give --string or --integer to store it anyway"},
      {{"settings", "set", "MyOwnNote", "x", "--string"}, 0, "string\tMyOwnNote\tx"},
      {{"settings", "set", "NatsUrl", "nats://127.0.0.1:4222"}, 0, "string\tNatsUrl\t"},
      {{"settings", "set", "D W9Bcast2TcpServer", "10.1.2.3"}, 0, "string\tD W9Bcast2TcpServer\t10.1.2.3"},
      {{"settings", "sett", "NatsUrl"}, 2, "tickora settings: unknown command \"sett\": list, get or set"},
      {{"setings", "list"}, 2, "tickora: unknown command \"setings\""},
  };
  // Counts runs so each case writes its own log, run1.log, run2.log and so on.
  int run = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--root", root.Path()});
    ChildProcess p(ProgramPath("tickora"), args, root / ("run" + std::to_string(++run) + ".log"));
    // Index 2 % size picks the setting name for cases with four or more arguments, but for the
    // two-argument setings case 2 % 2 = 0 picks the command itself.
    EXPECT_EQ(p.Wait(20s), std::optional<int>(c.exit)) << c.args[2 % c.args.size()] << ": " << p.Output();
    EXPECT_NE(p.Output().find(c.says), std::string::npos) << p.Output();
  }
  // Lists settings matching UdpRP; the refused misspelling must be absent, showing the refused set
  // stored nothing.
  ChildProcess list(ProgramPath("tickora"), {"settings", "list", "UdpRP", "--root", root.Path()}, root / "list.log");
  EXPECT_EQ(list.Wait(20s), std::optional<int>(0));
  EXPECT_EQ(list.Output().find("UdpRPrt"), std::string::npos) << list.Output();
}
