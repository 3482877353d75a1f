/*
 * Maps transaction codes to routes and runs them. The constructor and Drop index every code of
 * every route into by_code_, kept sorted by Index, and a code that appears again points at its
 * latest route. Run finds a code by binary search, checks the route's switches, then calls its
 * handler, inside a profile scope when one is named.
 */
#include "parsers/NSEDispatch.h"

#include <algorithm>

#include "parsers/NSEPacketFraming.h"

TNSEDispatch::TNSEDispatch(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (size_t r = 0; r < routes_.size(); ++r)
    for (int code : routes_[r].codes) Index(code, r);
}

void TNSEDispatch::Drop(const std::vector<int>& codes) {
  // The appended route has an empty handler. Re-indexing its codes makes Run take and drop them,
  // while the earlier routes stay in routes_ for their other codes.
  routes_.emplace_back(codes, Handler{});
  for (int code : codes) Index(code, routes_.size() - 1);
}

// A code stated again takes its latest route.
void TNSEDispatch::Index(int code, size_t route) {
  const auto at = std::lower_bound(by_code_.begin(), by_code_.end(), std::make_pair(code, size_t{0}));
  if (at != by_code_.end() && at->first == code) at->second = route;
  else by_code_.insert(at, {code, route});
}

bool TNSEDispatch::Run(const TNSEMessage& message) const {
  const auto at = std::lower_bound(by_code_.begin(), by_code_.end(), std::make_pair(int{message.code}, size_t{0}));
  if (at == by_code_.end() || at->first != message.code) return false;
  const Route& route = routes_[at->second];
  // Any switch that is off drops the message, but Run still returns true, so the code is not
  // counted as unknown.
  for (const bool* on : route.when)
    if (!*on) return true;
  if (route.profile) {
    const ProfileScope scope(route.profile);
    if (route.handle) route.handle(message);
  } else if (route.handle) {
    route.handle(message);
  }
  return true;
}
