#pragma once
// The operator's view of the served clients: the clients table, who is
// behind, and who stopped taking data (a log line when it starts and ends,
// a health reason while it lasts). The limits themselves are OutputLimits'.
#include <boost/asio/io_context.hpp>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "console/Health.h"
#include "core/SequencedStream.h"
#include "net/TCPServer.h"
#include "support/Component.h"
#include "support/Timer.h"

class ClientWatch {
 public:
  static constexpr int kCheckMs = 1000;

  ClientWatch(boost::asio::io_context& io, TFormTCPServer& tcp, const SequencedStream& stream, TFrameMemo& notes);

  // The clients table and the slow-client counters on the owner's panel.
  void DeclareSurface(Component& panel);
  void Start() { timer_.SetEnabled(true); }
  void Stop();
  // Flags the clients that stopped draining; run by the timer.
  void Check();

  // Served clients below LastSent, and those whose socket has not taken what
  // was queued for them (the stream's CUsers leaves the latter out).
  int BehindCount() const;
  bool Slow(int slot) const { return slow_.at(static_cast<size_t>(slot)); }

 private:
  // A feeding or querying client takes no stream: it is never behind or slow.
  bool Streamed(int slot) const;
  std::vector<std::vector<std::string>> Rows() const;
  void Report(HealthSample& sample) const;

  TFormTCPServer& tcp_;
  const SequencedStream& stream_;
  TFrameMemo& notes_;
  TTimer timer_;
  bool reporting_ = false;
  std::array<bool, TFormTCPServer::kSlots + 1> slow_{};  // slot 0 unused
  uint64_t slow_events_ = 0;
  HealthSourceHandle health_;
};
