// Many subscribed links read by one thread: one epoll wait on every socket,
// then what each ready socket holds, with no further wait per link. A sweep
// of per-link polls (or one poll re-armed on 249 sockets per wake-up) adds
// its own delay to every receipt the latency benches measure.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "StampedTicks.h"
#include "net/ClientLink.h"

class TSubscriberSweep {
 public:
  explicit TSubscriberSweep(std::vector<std::unique_ptr<TClientLink>>& links)
      : links_(links), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (size_t i = 0; i < links_.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, links_[i]->Handle(), &e);
    }
  }
  ~TSubscriberSweep() { ::close(epoll_); }
  TSubscriberSweep(const TSubscriberSweep&) = delete;
  TSubscriberSweep& operator=(const TSubscriberSweep&) = delete;

  // Waits up to timeout_ms for any socket, then calls on_message(link index,
  // message, receipt time in MonoMicros) for every message read.
  template <class F>
  void Wait(int timeout_ms, F&& on_message) {
    epoll_event ready[256];
    const int n = ::epoll_wait(epoll_, ready, 256, timeout_ms);
    for (int k = 0; k < n; ++k) {
      const size_t i = ready[k].data.u64;
      TClientLink& link = *links_[i];
      if (!link.ReadAvailable()) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, link.Handle(), nullptr);
      const int64_t now = MonoMicros();
      TReceivedMsg m;
      while (link.Take(m)) on_message(i, m, now);
    }
  }

 private:
  std::vector<std::unique_ptr<TClientLink>>& links_;
  int epoll_;
};
