#pragma once
// The relay input: up to four links to upstream servers of our own kind.
// What arrives goes into this server's own data log (which numbers it
// anew) through Ingest, and the fan-out carries it on. The LAN relay gives
// each link an exchange group; the other roles use link 1 on the role's port.
#include <array>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Ingest.h"
#include "core/ServerOptions.h"
#include "core/UpstreamLink.h"
#include "support/Component.h"

// "D W9Bcast1" .. "D W9Bcast4" for the prefix "D".
std::string UpstreamLinkConnectionName(const std::string& prefix, int k);

class UpstreamRelay {
 public:
  static constexpr int kLinks = 4;
  static constexpr int32_t kFirstSource = 9001;

  UpstreamRelay(boost::asio::io_context& io, Ingest& ingest, TFrameMemo& notes);

  // The links' commands, fields and counters on the owner's panel.
  void DeclareSurface(Component& panel, ServerRole role);
  // Points every link at this relay and at the role's upstream ports; the
  // LAN relay connects each exchange group's link, the others reopen what
  // was up when the server stopped.
  void Start(ServerRole role, const std::string& exchanges);
  // The LAN relay's links, one per exchange group of the set.
  void ConfigureLanLinks(const std::string& exchange_set);
  void ReceiveFrom(int k);

  UpstreamLink& Link(int k) { return *links_.at(static_cast<size_t>(k - 1)); }
  const std::string& GroupName(int k) const { return groups_.at(static_cast<size_t>(k - 1)); }

 private:
  void OnMessage(const TReceivedMsg& message);

  Ingest& ingest_;
  TFrameMemo& notes_;
  std::array<std::unique_ptr<UpstreamLink>, kLinks> links_;
  std::array<std::string, kLinks> groups_{};  // the LAN relay's exchange group per link
  std::string ports_offered_;
};
