#include "core/NatsOutboxHorizon.h"

void NatsOutboxHorizon::Sample(double now, int64_t offered, size_t size, size_t limit) {
  room_ = size < limit ? limit - size : 0;
  if (!points_.empty() && now - points_.back().at < 1) {
    // Within the second: the room is current, the rates wait for the next sample.
    return;
  }
  points_.push_back({now, offered, size});
  while (points_.size() > 2 && now - points_[1].at >= kWindowSeconds) points_.pop_front();
  const Point& first = points_.front();
  const double span = now - first.at;
  if (span <= 0) return;
  in_rate_ = static_cast<double>(offered - first.offered) / span;
  growth_rate_ = (static_cast<double>(size) - static_cast<double>(first.size)) / span;
}

double NatsOutboxHorizon::SecondsLeft() const {
  if (room_ == 0) return 0;
  if (in_rate_ <= 0) return std::numeric_limits<double>::infinity();
  return static_cast<double>(room_) / in_rate_;
}
