// Three nats-server nodes clustered on loopback keep the stream on every
// node. The node that leads the stream, and serves the publisher, is killed
// while records are published and started again: the stream ends with every
// record once, the publisher moves to another node by itself and a reader
// going through the failover resumes where it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <fmt/format.h>
#include <nats/nats.h>

#include "testing/ServerProcess.h"
#include "NatsTesting.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class NatsCluster {
 public:
  explicit NatsCluster(const TempDir& dir) {
    std::vector<int> routes;
    for (int i = 0; i < 3; ++i) routes.push_back(FreeTcpPort());
    for (int i = 0; i < 3; ++i) {
      std::string others;
      for (int j = 0; j < 3; ++j)
        if (j != i) others += fmt::format("{}nats://127.0.0.1:{}", others.empty() ? "" : ",", routes[j]);
      const std::string name = fmt::format("n{}", i + 1);
      const int monitor = FreeTcpPort();
      monitors_[name] = monitor;
      nodes_.push_back(std::make_unique<NatsServer>(
          dir, name,
          std::vector<std::string>{"-n", name, "--cluster", fmt::format("nats://127.0.0.1:{}", routes[i]), "--cluster_name",
                                   "tickora", "--routes", others, "-m", std::to_string(monitor)}));
    }
  }

  std::string Urls() const {
    std::string urls;
    for (const auto& n : nodes_) urls += (urls.empty() ? "" : ",") + n->Url();
    return urls;
  }
  NatsServer& Node(const std::string& name) {
    for (auto& n : nodes_)
      if (n->Name() == name) return *n;
    throw std::runtime_error("no node " + name);
  }
  // What the node's monitoring endpoint answers; an empty object when it does not.
  json Monitor(const std::string& name, const std::string& target) const {
    const HttpReply r = HttpRequest(static_cast<uint16_t>(monitors_.at(name)), "GET", target);
    const json j = r.status == 200 ? json::parse(r.body, nullptr, false) : json();
    return j.is_object() ? j : json::object();
  }
  // Every node names the same metadata leader, which sees both others current.
  bool JetStreamReady() const {
    std::string leader;
    for (const auto& [name, port] : monitors_) {
      const std::string seen = Monitor(name, "/jsz").value("meta_cluster", json::object()).value("leader", "");
      if (seen.empty() || (!leader.empty() && seen != leader)) return false;
      leader = seen;
    }
    if (monitors_.count(leader) == 0) return false;
    const json replicas =
        Monitor(leader, "/jsz").value("meta_cluster", json::object()).value("replicas", json::array());
    if (replicas.size() != 2) return false;
    for (const json& r : replicas)
      if (!r.value("current", false)) return false;
    return true;
  }
  // The node a client named `client` is connected to; empty when none.
  std::string NodeOf(const std::string& client) const {
    for (const auto& [name, port] : monitors_)
      for (const json& c : Monitor(name, "/connz").value("connections", json::array()))
        if (c.value("name", "") == client) return name;
    return "";
  }
  int64_t MessagesOn(const std::string& name) const { return Monitor(name, "/jsz").value("messages", int64_t{-1}); }

 private:
  std::vector<std::unique_ptr<NatsServer>> nodes_;
  std::map<std::string, int> monitors_;
};

// The stream as the cluster reports it ($JS.API.STREAM.INFO).
struct StreamState {
  std::string leader;
  int replicas = 0;  // of its configuration
  uint64_t messages = 0;
};

StreamState StreamOf(jsCtx* js) {
  StreamState st;
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js, "TICKORA", nullptr, nullptr) != NATS_OK) return st;
  if (si->Cluster != nullptr && si->Cluster->Leader != nullptr) st.leader = si->Cluster->Leader;
  if (si->Config != nullptr) st.replicas = static_cast<int>(si->Config->Replicas);
  st.messages = si->State.Msgs;
  jsStreamInfo_Destroy(si);
  return st;
}

// Trades first.. in small batches a few milliseconds apart, so that
// publishing goes on while a node is killed.
void PushPaced(int port, int32_t first, int32_t n) {
  TClientLink feeder;
  std::string error;
  ASSERT_TRUE(feeder.Connect("127.0.0.1", port, &error)) << error;
  const TickStream all = Trades(first, n, "NB");
  constexpr size_t kBatch = 50 * tick2::kSize;
  for (size_t at = 0; at < all.size(); at += kBatch) {
    const size_t len = std::min(all.size() - at, kBatch);
    ASSERT_TRUE(feeder.Send("scast.ticks.nats.", 0, std::span<const uint8_t>(all).subspan(at, len)));
    std::this_thread::sleep_for(25ms);
  }
  std::this_thread::sleep_for(200ms);
}

TEST(NatsClusterTest, StreamLeaderKilledMidStreamKeepsEveryRecordOnceAndReadersResume) {
  if (::access(kNatsServer, X_OK) != 0)
    GTEST_SKIP() << "nats-server is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(WaitUntil([&] { return cluster.JetStreamReady(); }, 30s)) << cluster.Monitor("n1", "/jsz").dump();

  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, cluster.Urls().c_str()), NATS_OK);
  std::unique_ptr<natsConnection, void (*)(natsConnection*)> own_nc(nc, natsConnection_Destroy);
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  std::unique_ptr<jsCtx, void (*)(jsCtx*)> own_js(js, jsCtx_Destroy);

  const std::string root = dir / "var";
  std::filesystem::create_directories(root);
  SetSetting(root, "NatsReplicas", "3");
  TickoraProcess server(root, {"--port", "0", "--nats", cluster.Urls()});
  const auto stored = [&](uint64_t n) {
    return WaitUntil([&] { return StreamOf(js).messages >= n; }, 60s);
  };

  Push(server.Port(), 1, 1000, "NB");
  ASSERT_TRUE(stored(1000)) << server.Component("NatsPublisher").dump();
  ASSERT_EQ(StreamOf(js).replicas, 3);

  // The stream's leader moved to the publisher's node, so killing one node
  // takes both away.
  const std::string publisher_node = cluster.NodeOf("tickora");
  ASSERT_FALSE(publisher_node.empty());
  for (int tries = 0; tries < 20 && StreamOf(js).leader != publisher_node; ++tries) {
    const std::string before = StreamOf(js).leader;
    natsMsg* reply = nullptr;
    natsConnection_RequestString(&reply, nc, "$JS.API.STREAM.LEADER.STEPDOWN.TICKORA", "", 5000);
    natsMsg_Destroy(reply);
    WaitUntil([&] {
      const std::string now = StreamOf(js).leader;
      return !now.empty() && now != before;
    }, 20s);
  }
  const std::string leader = StreamOf(js).leader;
  ASSERT_EQ(leader, publisher_node);

  // The reader's ordered consumer sits on the leader about to die: it hears
  // nothing until missed heartbeats make it start again on the new leader,
  // which may take longer than a quiet stream's end should.
  ChildProcess reader(ProgramPath("tickora-client"), {"nats", "--url", cluster.Urls(), "--timeout", "40"},
                      dir / "reader.log");
  std::thread feeder([&] { PushPaced(server.Port(), 1001, 4000); });
  const bool midway = WaitUntil([&] { return server.Counter("NatsPublisher", "Acknowledged") >= 1800; }, 60s);
  cluster.Node(leader).Kill();
  feeder.join();
  ASSERT_TRUE(midway);
  ASSERT_TRUE(stored(5000)) << server.Component("NatsPublisher").dump();
  const std::string new_leader = StreamOf(js).leader;
  EXPECT_NE(new_leader, leader);
  EXPECT_NE(cluster.NodeOf("tickora"), leader);
  EXPECT_GE(server.Counter("NatsPublisher", "Reconnects"), 1);

  cluster.Node(leader).Start();
  Push(server.Port(), 5001, 1000, "NB");
  ASSERT_TRUE(stored(6000)) << server.Component("NatsPublisher").dump();
  // The restarted node catches up with the others.
  EXPECT_TRUE(WaitUntil([&] { return cluster.MessagesOn(leader) == 6000; }, 30s)) << cluster.MessagesOn(leader);

  ASSERT_EQ(reader.Wait(90s), std::optional<int>(0)) << reader.Output().substr(0, 2000);
  const std::string want = fmt::format("6000 records, last SeqNo {}, gaps 0, duplicates 0\n",
                                       static_cast<int64_t>(server.Counter("Main", "SeqNo")));
  const std::string out = reader.Output();
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(out.substr(out.size() - want.size()), want);
  ExpectEachOnceInOrder(ReadStream(dir, cluster.Urls(), "tickora.>"), 1, 6000);
  EXPECT_EQ(StreamOf(js).messages, 6000u);
}

}  // namespace
