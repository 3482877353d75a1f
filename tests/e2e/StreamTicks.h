#pragma once
// The records a subscribed client receives from the "bcast.ticks." stream.
#include <chrono>
#include <functional>

#include "net/ClientLink.h"
#include "protocol/ClassProcessorMsg.h"
#include "store/Tick2Record.h"

// Every record of the stream into take, until done() holds, the timeout
// passes or the stream stays quiet for five seconds.
inline void ReceiveTicks(TClientLink& client, std::chrono::milliseconds timeout, const std::function<bool()>& done,
                         const std::function<void(const Tick2&)>& take) {
  using namespace std::chrono_literals;
  TReceivedMsg m;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < until && client.Receive(m, 5s)) {
    if (!NameMatches(m.name, "bcast.ticks.")) continue;
    for (size_t i = 0; i < TickCount(m.data.size()); ++i) take(TickAt(m.data.data(), m.data.size(), i));
  }
}
