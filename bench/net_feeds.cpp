// Feed connections and the relay, measured:
//  1. datagrams/s one feed connection takes from a sender that sends as fast
//     as it can, beside a plain blocking recv loop under the same sender in
//     the same run (the machine's ceiling);
//  2. kernel drops at 100,000 datagrams/s of 512 bytes (the NSE F&O peak)
//     with the receive-buffer setting in force;
//  3. relay throughput: records/s from an upstream server's socket through a
//     LAN relay process to a subscriber of the relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MachineCeilings.h"
#include "net/ClientLink.h"
#include "net/FeedReceiver.h"
#include "store/Tick2Record.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/TickStructureConversions.h"

extern char** environ;

namespace {

using ceiling::Blast;
using ceiling::Clock;
using ceiling::Seconds;

struct FeedRun {
  int64_t sent = 0, received = 0, kernel_drops = 0;
  int32_t granted = 0;
};

FeedRun FeedConnection(double seconds, double rate) {
  boost::asio::io_context io;
  FeedReceiver conn(io, "Bench");
  conn.udp_receive_port = 0;
  int64_t received = 0;
  conn.show_data = false;
  conn.OnUdpData.Set([&](const std::string&, int32_t, TDateTime, std::span<const uint8_t>) { ++received; });
  conn.SetUdpReceive(true);
  std::atomic<int64_t> sent{0};
  std::thread sender(Blast, conn.UdpReceiveBoundPort(), seconds, rate, std::ref(sent));
  const auto start = Clock::now();
  while (Seconds(start) < seconds + 0.3) io.run_for(std::chrono::milliseconds(50));
  sender.join();
  return {sent.load(), received, conn.KernelDrops(), conn.ReceiveBufferGranted()};
}

// --- relay throughput ---

struct Process {
  pid_t pid = -1;
  std::string log;
};

Process Spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Process p;
  p.log = log;
  if (posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return p;
}

int WaitPort(const Process& p) {
  const std::regex re("clients: port (\\d+)");
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(p.log);
    std::stringstream s;
    s << in.rdbuf();
    std::smatch m;
    const std::string text = s.str();
    if (std::regex_search(text, m, re)) return std::stoi(m[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

void Stop(Process& p) {
  if (p.pid <= 0) return;
  ::kill(p.pid, SIGTERM);
  ::waitpid(p.pid, nullptr, 0);
}

double RelayThroughput(const std::string& bin, int32_t records) {
  char tmpl[] = "/tmp/tickora-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string up_root = dir + "/up", relay_root = dir + "/relay";
  const std::string address = "127.0.91." + std::to_string(2 + ::getpid() % 250);
  SetDataRoot(relay_root);
  CheckOrMakeFullPath(relay_root + "/");
  WriteSettingInteger("D W9Bcast1TcpServerNo", 5);
  WriteSettingString("D W9Bcast1TcpServer", address);
  Process up = Spawn({bin, "--root", up_root, "--console", "off", "--bind", address, "--port", "0"}, dir + "/up.log");
  const int up_port = WaitPort(up);
  WriteSettingInteger("D W9Bcast1UpstreamPort", up_port);
  Process relay = Spawn({bin, "--root", relay_root, "--console", "off", "--role", "lan-relay", "--exchanges", "NF",
                         "--port", "0"},
                        dir + "/relay.log");
  const int relay_port = WaitPort(relay);
  double rate = 0;
  if (up_port > 0 && relay_port > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the link connects
    TClientLink subscriber, feeder;
    subscriber.Connect("127.0.0.1", relay_port);
    subscriber.Send("protocol.subscribe.add.", 0, "bcast.ticks.");
    feeder.Connect(address, up_port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    TickStream stream;
    for (int32_t s = 1; s <= records; ++s) {
      Tick2 t;
      InitTick2(t, 'N');
      t.SetTickTime(DateTimeToTickTime(Now()) - 20000);
      t.SetScripNo(s);
      t.Kind = 'T';
      t.SetF32(tick2::kTradePrice, 100.0f);
      t.SetU32(tick2::kTradeVolume, 1000);
      AppendTick(stream, t);
      if (stream.size() == 1000 * 24 || s == records) {
        feeder.Send("scast.ticks.bench." + std::to_string(s), s, stream);
        stream.clear();
      }
    }
    size_t got = 0;
    TReceivedMsg m;
    while (got < static_cast<size_t>(records) && subscriber.Receive(m, std::chrono::seconds(20)))
      if (NameMatches(m.name, "bcast.ticks.")) got += TickCount(m.data.size());
    const double elapsed = Seconds(start);
    rate = got == static_cast<size_t>(records) ? records / elapsed : 0;
    if (rate == 0) std::printf("relay: only %zu of %d records arrived\n", got, records);
  } else {
    std::printf("relay: processes did not start (see %s)\n", dir.c_str());
  }
  Stop(relay);
  Stop(up);
  std::system(("rm -rf '" + dir + "'").c_str());
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tickora-bench-feed-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  SetDataRoot(root);
  const double seconds = 2.0;

  const double plain = ceiling::PlainUdpReceive(seconds);
  const FeedRun full = FeedConnection(seconds, 0);
  std::printf("%-52s %12s\n", "measure", "value");
  std::printf("%-52s %12.0f\n", "plain recv loop, datagrams/s (ceiling)", plain);
  std::printf("%-52s %12.0f\n", "feed connection, datagrams/s", full.received / seconds);
  std::printf("%-52s %12.2f\n", "feed connection / ceiling", plain > 0 ? full.received / seconds / plain : 0);

  const FeedRun paced = FeedConnection(seconds, 100000);
  std::printf("%-52s %12d\n", "receive buffer granted, bytes", paced.granted);
  std::printf("%-52s %12.0f\n", "paced sender, datagrams/s (target 100000)", paced.sent / seconds);
  std::printf("%-52s %12lld\n", "paced: datagrams received", static_cast<long long>(paced.received));
  std::printf("%-52s %12lld\n", "paced: kernel drops (the socket's own count)", static_cast<long long>(paced.kernel_drops));
  std::printf("%-52s %12lld\n", "paced: lost (sent - received)", static_cast<long long>(paced.sent - paced.received));

  // The server binary beside this one: build/bin/tickora.
  std::string self = argv[0];
  const std::string bin = argc > 1 ? argv[1] : self.substr(0, self.rfind('/')) + "/../bin/tickora";
  const double relay = RelayThroughput(bin, 100000);
  std::printf("%-52s %12.0f\n", "relay, records/s upstream socket -> subscriber", relay);
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
