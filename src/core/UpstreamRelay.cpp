// The relay input: up to four links to upstream servers of our own kind.
// What arrives is stored in this server's own data log (which numbers it
// anew) and the fan-out carries it on.
#include <fmt/printf.h>

#include <chrono>
#include <exception>

#include "core/W5TickoraMain.h"

namespace {

constexpr const char* kLinkSuffix[TFormW5TickoraMain::kUpstreamLinks] = {" W9Bcast1", " W9Bcast2", " W9Bcast3",
                                                                          " W9Bcast4"};

struct LanGroup {
  const char* name;
  int port;
};

// The open, high and low trades an upstream adds to its broadcast from its
// own day range: this server makes its own from the day ranges it stores.
bool UpstreamsOwnOpenHighLow(const Tick2& t) {
  if (t.Kind != 'T') return false;
  const char flag = static_cast<char>(t.GetU8(tick2::kTradeFlag));
  return flag == 'O' || flag == 'H' || flag == 'L';
}

}  // namespace

std::string UpstreamLinkConnectionName(const std::string& prefix, int k) { return prefix + kLinkSuffix[k - 1]; }

void TFormW5TickoraMain::SetUpUpstreamLink(int k) {
  ::UpstreamLink& link = Upstream(k);
  link.SetUp([this](const TReceivedMsg& m) { OnRelayMessage(m); },
             [this, k](int32_t seq) { Log().AddStamped(fmt::sprintf("Upstream link %d subscribed from %d", k, seq)); });
  if (k == 1) {
    link.SetRolePort(7005);
    upstream_ports_to_try_ = "7005";
  }
}

void TFormW5TickoraMain::OnRelayMessage(const TReceivedMsg& message) {
  if (!NameMatches(message.name, "bcast.ticks.") && !NameMatches(message.name, "scast.ticks.") &&
      !NameMatches(message.name, "ncast.ticks."))
    return;
  const auto arrival = std::chrono::steady_clock::now();
  relay_records_.clear();
  const size_t count = TickCount(message.data.size());
  for (size_t i = 0; i < count; ++i) {
    const Tick2 t = TickAt(message.data.data(), message.data.size(), i);
    if (!UpstreamsOwnOpenHighLow(t)) AppendTick(relay_records_, t);
  }
  table_log_->StoreTickBatch(message.name, relay_records_.data(), relay_records_.size());
  BatchStored(arrival, true);
  // The handler hands over a run of frames at once: a fan-out posted for
  // later would let changes of one key within the run overwrite each other.
  if (!fan_out_timed_only_ && !terminating_) BroadcastUntilCaughtUp();
}

void TFormW5TickoraMain::ConfigureLanLinks(const std::string& exchange_set) {
  Upstream(1).SetRolePort(0);
  auto has = [&](char c) { return exchange_set.find(c) != std::string::npos; };
  const bool nf = exchange_set.find("NF") != std::string::npos;
  std::vector<LanGroup> groups;
  if (nf) groups.push_back({"NF", 7005});
  if (has('N') && !nf) groups.push_back({"N", 37005});
  if (has('F') && !nf) groups.push_back({"F", 47005});
  if (has('B')) groups.push_back({"B", 27005});
  if (has('M')) groups.push_back({"M", 8030});
  if (has('C') || has('U')) groups.push_back({"U", 57005});
  for (int k = 1; k <= kUpstreamLinks; ++k) {
    UpstreamClient& link = UpstreamConnection(k);
    std::string& name = upstream_names_[static_cast<size_t>(k - 1)];
    if (static_cast<size_t>(k) <= groups.size()) {
      const LanGroup& g = groups[static_cast<size_t>(k - 1)];
      if (name != g.name) link.Stop();
      Upstream(k).SetRolePort(g.port);
      name = g.name;
      link.SetAutoReconnect(true);
      link.ConnectIfTcp();
    } else {
      name.clear();
      link.Stop();
    }
  }
}

void TFormW5TickoraMain::ReceiveFromUpstream(int k) {
  UpstreamClient& link = UpstreamConnection(k);
  link.SetVisible(true);
  link.ConnectIfTcp();
}
