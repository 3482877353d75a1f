// The relay input: up to four TCP links to upstream servers of our own kind.
// Each link subscribes with the last upstream sequence number it reached,
// stores what arrives in this server's own data log (which numbers it anew)
// and lets the fan-out carry it on.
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

}  // namespace

std::string UpstreamLinkConnectionName(const std::string& prefix, int k) { return prefix + kLinkSuffix[k - 1]; }

void TFormW5TickoraMain::SetUpUpstreamLink(int k) {
  TFormSocketConnection& link = UpstreamLink(k);
  TFormMsgHandler& handler = UpstreamHandler(k);
  link.OnTcpData.Set([this, k](const std::string& s, int32_t n, TDateTime t, std::span<const uint8_t> d) {
    OnUpstreamData(k, s, n, t, d);
  });
  link.OnUdpData = link.OnTcpData;
  link.OnMulticastData = link.OnTcpData;
  link.OnConnectionEvent.Set([this, k](const std::string& path, const std::string& host, int32_t port, bool up,
                                       const std::string& status) { OnUpstreamConnected(k, path, host, port, up, status); });
  link.SetLineMarkerMode(true);
  link.EnableUdpReceive(false);
  link.EnableUdpSend(false);
  link.EnableMulticast(false);
  link.LockServer();
  handler.OnMessage.Set(this, &TFormW5TickoraMain::OnRelayMessage);
  if (k == 1) {
    link.SetPort(7005);
    upstream_ports_to_try_ = "7005";
  }
}

void TFormW5TickoraMain::OnUpstreamData(int k, const std::string& source, int32_t number, TDateTime time,
                                        std::span<const uint8_t> data) {
  UpstreamHandler(k).Feed(source, number, time, data);
  int32_t& bytes = upstream_bytes_[static_cast<size_t>(k - 1)];
  bytes += static_cast<int32_t>(data.size());
  if (bytes >= 4096) {
    UpstreamLink(k).SetVisible(false);
    UpstreamHandler(k).SetVisible(false);
  }
}

void TFormW5TickoraMain::OnUpstreamConnected(int k, const std::string& path, const std::string&, int32_t, bool connected,
                                             const std::string&) {
  if (path != "TCP") return;
  upstream_bytes_[static_cast<size_t>(k - 1)] = 0;
  if (!connected) return;
  TFormSocketConnection& link = UpstreamLink(k);
  TFormMsgHandler& handler = UpstreamHandler(k);
  handler.OnSend.Set([&link](int32_t, std::span<const uint8_t> frame) { return link.Send(frame); });
  const SeqNo seq = upstream_seq_[static_cast<size_t>(k - 1)];
  handler.SendText("protocol.subscribe.add.", "bcast.ticks.", seq);
  handler.SendText("protocol.subscribe.add.", "ncast.ticks.", seq);
  Log().AddStamped(fmt::sprintf("Upstream link %d subscribed from %d", k, seq));
}

void TFormW5TickoraMain::OnRelayMessage(int32_t source, const TReceivedMsg& message) {
  if (!NameMatches(message.name, "bcast.ticks.") && !NameMatches(message.name, "scast.ticks.") &&
      !NameMatches(message.name, "ncast.ticks."))
    return;
  if (source >= kFirstUpstreamSource && source < kFirstUpstreamSource + kUpstreamLinks)
    upstream_seq_[static_cast<size_t>(source - kFirstUpstreamSource)] = message.seq_no;
  const auto arrival = std::chrono::steady_clock::now();
  table_log_->StoreTickBatch(message.name, message.data.data(), message.data.size());
  BatchStored(arrival, true);
}

void TFormW5TickoraMain::ConfigureLanLinks(const std::string& exchange_set) {
  UpstreamLink(1).SetPort(0);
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
    TFormSocketConnection& link = UpstreamLink(k);
    std::string& name = upstream_names_[static_cast<size_t>(k - 1)];
    if (static_cast<size_t>(k) <= groups.size()) {
      const LanGroup& g = groups[static_cast<size_t>(k - 1)];
      if (name != g.name) link.Stop();
      link.SetPort(g.port);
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
  TFormSocketConnection& link = UpstreamLink(k);
  link.SetVisible(true);
  link.ConnectIfTcp();
}
