#include "net/OutputLimits.h"

OutputVerdict OutputLimits::Classify(const OutputSample& s, bool was_slow) {
  OutputVerdict v;
  if (!s.connected) return v;  // a client that went is neither, and no news
  v.backed_up = BackedUp(s.queued);
  v.ready = s.socket_ready && !v.backed_up;
  v.slow = s.streamed && (s.seconds_since_take >= kSlowSeconds || v.backed_up);
  if (v.slow && !was_slow) v.event = OutputEvent::BecameSlow;
  else if (!v.slow && was_slow) v.event = OutputEvent::TakesAgain;
  return v;
}
