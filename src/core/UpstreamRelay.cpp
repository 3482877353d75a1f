#include "core/UpstreamRelay.h"

#include <fmt/printf.h>

#include <vector>

#include "core/Exchanges.h"

namespace {

constexpr const char* kLinkSuffix[UpstreamRelay::kLinks] = {" W9Bcast1", " W9Bcast2", " W9Bcast3", " W9Bcast4"};

// Every caption the LAN relay gives an upstream link's command.
std::string LiveDataCaption(const std::string& group) { return group.empty() ? "" : "Live Data " + group; }

}  // namespace

std::string UpstreamLinkConnectionName(const std::string& prefix, int k) { return prefix + kLinkSuffix[k - 1]; }

UpstreamRelay::UpstreamRelay(boost::asio::io_context& io, Ingest& ingest, TFrameMemo& notes)
    : ingest_(ingest), notes_(notes) {
  for (int k = 1; k <= kLinks; ++k)
    links_[static_cast<size_t>(k - 1)] =
        std::make_unique<UpstreamLink>(io, k, UpstreamLinkConnectionName("D", k), kFirstSource + k - 1);
}

void UpstreamRelay::DeclareSurface(Component& panel, ServerRole role) {
  panel.AddCommand("Reset Request Sequence No", [this] { for (auto& l : links_) l->SetSeq(0); },
                   [] { return std::string("Do you want to request data from start ?"); });
  for (int k = 1; k <= kLinks; ++k) {
    // In the LAN relay a link without a group is not offered.
    panel.AddCommand(UpstreamLink::ReceiveEntry(k), [this, k] { ReceiveFrom(k); }, {},
                     [this, k, role] { return role != ServerRole::LanRelay || !GroupName(k).empty(); });
    panel.AddField(fmt::sprintf("Link%d", k), [this, k] { return LiveDataCaption(GroupName(k)); });
    panel.AddCounter(fmt::sprintf("UpstreamSeq%d", k), [this, k] { return static_cast<double>(Link(k).Seq()); },
                     Component::Metric::Level("upstream_sequence").Labelled("upstream", std::to_string(k)));
  }
  panel.AddField("Upstream ports", [this] { return ports_offered_; });
}

void UpstreamRelay::Start(ServerRole role, const std::string& exchanges) {
  for (int k = 1; k <= kLinks; ++k)
    Link(k).SetUp([this](const TReceivedMsg& m) { OnMessage(m); },
                  [this, k](int32_t seq) { notes_.AddStamped(fmt::sprintf("Upstream link %d subscribed from %d", k, seq)); });
  const RoleProfile& profile = ProfileOf(role);
  ports_offered_ = profile.upstream_ports;
  if (role == ServerRole::LanRelay) {
    std::string lan_set;
    NormaliseExchangeSet(exchanges, lan_set);
    ConfigureLanLinks(lan_set);
    return;
  }
  Link(1).SetRolePort(profile.upstream_port);
  // A link that was up when the server stopped comes up again.
  for (auto& link : links_) link->Connection().ReopenSaved();
}

void UpstreamRelay::OnMessage(const TReceivedMsg& message) {
  if (!NameMatches(message.name, "bcast.ticks.") && !NameMatches(message.name, "scast.ticks.") &&
      !NameMatches(message.name, "ncast.ticks."))
    return;
  ingest_.Take(IngestSource::Relay, message.data);
}

void UpstreamRelay::ConfigureLanLinks(const std::string& exchange_set) {
  Link(1).SetRolePort(0);
  const std::vector<LanGroup> groups = LanGroupsFor(exchange_set);
  for (int k = 1; k <= kLinks; ++k) {
    UpstreamClient& link = Link(k).Connection();
    std::string& name = groups_[static_cast<size_t>(k - 1)];
    if (static_cast<size_t>(k) <= groups.size()) {
      const LanGroup& g = groups[static_cast<size_t>(k - 1)];
      if (name != g.name) link.Stop();
      Link(k).SetRolePort(g.port);
      name = g.name;
      link.SetAutoReconnect(true);
      link.ConnectIfTcp();
    } else {
      name.clear();
      link.Stop();
    }
  }
}

void UpstreamRelay::ReceiveFrom(int k) {
  UpstreamClient& link = Link(k).Connection();
  link.SetVisible(true);
  link.ConnectIfTcp();
}
