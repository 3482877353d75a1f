#include "net/ClientSession.h"

#include <algorithm>

void TClientSession::Reset(Clock::time_point now) {
  out.Reset(kKeepOutCapacity);
  taken_ = 0;
  last_take_ = now;
  selection.Clear();
  broadcast_mode = 1;
}

void TClientSession::SampleTake(int32_t in_kernel, Clock::time_point now) {
  const int64_t taken = out.Written() - in_kernel;
  if (taken > taken_ || (in_kernel == 0 && out.Empty())) last_take_ = now;
  taken_ = std::max(taken_, taken);
}

double TClientSession::SecondsSinceTake(int32_t in_kernel, Clock::time_point now) const {
  if (!Connected() || (out.Empty() && in_kernel == 0)) return 0;
  return std::chrono::duration<double>(now - last_take_).count();
}
