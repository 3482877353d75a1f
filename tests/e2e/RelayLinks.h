#pragma once
// An exchange server on a loopback address of its own and a LAN relay
// linked to it, for whole-process tests of the upstream links.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/Process.h"
#include "testing/ServerProcess.h"
#include "testing/TempDir.h"
#include "testing/Udp.h"

// A loopback address of its own for each upstream.
inline std::string FreshLoopbackAddress() {
  std::random_device rd;
  std::mt19937 g(rd() ^ static_cast<unsigned>(::getpid()));
  return "127." + std::to_string(10 + g() % 200) + "." + std::to_string(g() % 250) + "." + std::to_string(2 + g() % 250);
}

// An exchange server on its own loopback address and a free port, kept
// across a restart.
struct Upstream {
  TempDir dir;
  std::string address = FreshLoopbackAddress();
  int port = FreeTcpPort();
  std::unique_ptr<TickoraProcess> server;
  Upstream() {
    server = std::make_unique<TickoraProcess>(dir.Path(),
                                              std::vector<std::string>{"--bind", address, "--port", std::to_string(port)});
  }
};

// A LAN relay whose first link (NF group) points at the address and port.
inline std::unique_ptr<TickoraProcess> LanRelay(TempDir& dir, const std::string& upstream, int upstream_port,
                                                std::vector<std::string> extra = {});

// An upstream and a LAN relay pointed at it.
struct LinkedRelay {
  Upstream up;
  TempDir relay_dir;
  std::unique_ptr<TickoraProcess> relay = LanRelay(relay_dir, up.address, up.port);
  // Both run and the relay's link is up.
  bool Linked() {
    return up.server->Port() != 0 && relay->Port() != 0 &&
           WaitUntil([&] { return relay->Counter("D W9Bcast1", "Connected") == 1; }, std::chrono::seconds(20));
  }
  std::string Outputs() { return up.server->Process().Output() + relay->Process().Output(); }
};

inline std::unique_ptr<TickoraProcess> LanRelay(TempDir& dir, const std::string& upstream, int upstream_port,
                                                std::vector<std::string> extra) {
  SetSetting(dir.Path(), "D W9Bcast1TcpServerNo", "5");
  SetSetting(dir.Path(), "D W9Bcast1TcpServer", upstream);
  SetSetting(dir.Path(), "D W9Bcast1UpstreamPort", std::to_string(upstream_port));
  std::vector<std::string> args = {"--role", "lan-relay", "--exchanges", "NF"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (std::find(args.begin(), args.end(), "--port") == args.end()) {
    args.push_back("--port");
    args.push_back("0");
  }
  return std::make_unique<TickoraProcess>(dir.Path(), args);
}
