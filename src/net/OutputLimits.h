#pragma once
// When a client counts as backed up or slow: the one place those limits live.
// A client is backed up while our queue for it holds half a megabyte, slow
// while it takes the stream and has either taken nothing for five seconds
// with bytes waiting or is backed up.
#include <cstdint>

struct OutputSample {
  bool connected = false;
  bool streamed = false;      // takes the stream: a feeding or querying client is never slow
  bool socket_ready = false;  // the socket took all it was last offered
  int64_t queued = 0;         // bytes in our queue, not yet accepted by the socket
  int64_t kernel_queued = 0;  // bytes the kernel holds unsent
  double seconds_since_take = 0;
};

enum class OutputEvent { None, BecameSlow, TakesAgain };

struct OutputVerdict {
  bool ready = false;  // more may be queued now
  bool backed_up = false;
  bool slow = false;
  OutputEvent event = OutputEvent::None;
};

class OutputLimits {
 public:
  static constexpr int64_t kBackedUp = 524288;
  static constexpr double kSlowSeconds = 5;

  static bool BackedUp(int64_t queued) { return queued >= kBackedUp; }
  // `was_slow`: the verdict of the previous check.
  static OutputVerdict Classify(const OutputSample& sample, bool was_slow);
};
