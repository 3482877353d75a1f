#include "core/ClientWatch.h"

#include <fmt/printf.h>

#include <algorithm>

#include "net/OutputLimits.h"

ClientWatch::ClientWatch(boost::asio::io_context& io, TFormTCPServer& tcp, const SequencedStream& stream,
                         TFrameMemo& notes)
    : tcp_(tcp), stream_(stream), notes_(notes), timer_(io, kCheckMs),
      health_([this](HealthSample& sample) { Report(sample); }) {
  timer_.OnTimer.Set(this, &ClientWatch::Check);
}

void ClientWatch::Stop() {
  reporting_ = false;
  timer_.SetEnabled(false);
}

void ClientWatch::DeclareSurface(Component& panel) {
  panel.AddTable("Clients",
                 {"Slot", "Address", "Info", "Sequence", "Behind", "Bytes sent", "Queued", "Kernel queued", "Last take",
                  "State"},
                 [this] { return Rows(); });
  panel.AddCounter("SlowClients", [this] { return static_cast<double>(std::count(slow_.begin(), slow_.end(), true)); });
  panel.AddCounter("SlowClientEvents", slow_events_, Component::CounterKind::Total);
}

bool ClientWatch::Streamed(int slot) const {
  const TClientSession& client = tcp_.Session(slot);
  return !client.subscriptions.empty() || !client.selection.Empty();
}

void ClientWatch::Check() {
  reporting_ = true;
  tcp_.SampleTakes();
  for (int slot = 1; slot <= TFormTCPServer::kSlots; ++slot) {
    OutputSample sample;
    sample.connected = slot <= tcp_.MUsers() && tcp_.Connected(slot);
    if (sample.connected) {
      sample.streamed = Streamed(slot);
      sample.socket_ready = tcp_.ReadyToSend(slot);
      sample.queued = tcp_.OutputBytes(slot);
      sample.seconds_since_take = tcp_.SecondsSinceTake(slot);
    }
    bool& was = slow_[static_cast<size_t>(slot)];
    const OutputVerdict verdict = OutputLimits::Classify(sample, was);
    if (verdict.event == OutputEvent::BecameSlow) {
      ++slow_events_;
      notes_.AddStamped(fmt::sprintf("Client %d (%s) is not taking data: %d bytes queued, %d in the kernel", slot,
                                     tcp_.Connection(slot).remote_ip, tcp_.OutputBytes(slot), tcp_.KernelQueued(slot)));
    } else if (verdict.event == OutputEvent::TakesAgain) {
      notes_.AddStamped(fmt::sprintf("Client %d takes data again", slot));
    }
    was = verdict.slow;
  }
}

std::vector<std::vector<std::string>> ClientWatch::Rows() const {
  std::vector<std::vector<std::string>> rows;
  for (int slot = 1; slot <= tcp_.MUsers(); ++slot) {
    if (!tcp_.Connected(slot)) continue;
    const TConnectionRecord& r = tcp_.Connection(slot);
    const int32_t seq = tcp_.Session(slot).client_sequence;
    const int32_t queued = tcp_.OutputBytes(slot);
    const bool ready = tcp_.ReadyToSend(slot) && !OutputLimits::BackedUp(queued);
    const bool streamed = Streamed(slot);
    const double since_take = tcp_.SecondsSinceTake(slot);
    rows.push_back({std::to_string(slot), r.remote_ip, r.address, std::to_string(seq),
                    streamed ? std::to_string(std::max<int64_t>(0, static_cast<int64_t>(stream_.LastSent()) - seq)) : "",
                    std::to_string(static_cast<uint32_t>(r.bytes_out)), std::to_string(queued),
                    std::to_string(tcp_.KernelQueued(slot)),
                    since_take > 0 ? fmt::sprintf("%.0f s ago", since_take) : "now",
                    slow_[static_cast<size_t>(slot)] ? "SLOW"
                    : ready                         ? (streamed ? "ready" : "no stream")
                                                    : "backed up"});
  }
  return rows;
}

int ClientWatch::BehindCount() const {
  int behind = 0;
  for (int slot = 1; slot <= tcp_.MUsers(); ++slot) {
    if (!tcp_.Connected(slot) || !Streamed(slot)) continue;
    if (tcp_.Session(slot).client_sequence < stream_.LastSent() || !tcp_.ReadyToSend(slot)) ++behind;
  }
  return behind;
}

void ClientWatch::Report(HealthSample& sample) const {
  if (!reporting_) return;
  for (int slot = 1; slot <= TFormTCPServer::kSlots; ++slot) {
    if (!slow_[static_cast<size_t>(slot)] || !tcp_.Connected(slot)) continue;
    const std::string who = fmt::sprintf("slot %d %s", slot, tcp_.Connection(slot).remote_ip);
    sample.slow_clients.push_back(who);
    sample.Add(HealthLevel::Degraded,
               fmt::sprintf("client %s not taking data for %.0f s", who, tcp_.SecondsSinceTake(slot)));
  }
  sample.slow_client_events = slow_events_;
}
