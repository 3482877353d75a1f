#pragma once
// The NSE-family feeds' messages by transaction code: each parser states
// what every code it knows does (a handler, the switches it waits for, the
// profile block around it), and one table runs it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "support/DateTime.h"

// One message as the framing hands it on.
struct TNSEMessage {
  int16_t code;
  std::span<const uint8_t> data;  // the bytes after the message header
  TDateTime receive_time;         // of the block
};

class TNSEDispatch {
 public:
  using Handler = std::function<void(const TNSEMessage&)>;
  struct Route {
    Route(std::vector<int> codes, Handler handle, const char* profile = nullptr, std::vector<const bool*> when = {})
        : codes(std::move(codes)), handle(std::move(handle)), profile(profile), when(std::move(when)) {}
    std::vector<int> codes;
    Handler handle;                 // empty: taken and dropped
    const char* profile = nullptr;  // the profile block around the handler
    std::vector<const bool*> when;  // switches that must all be on; else dropped, unprofiled
  };

  TNSEDispatch() = default;
  explicit TNSEDispatch(std::vector<Route> routes);

  // These codes are taken and dropped whatever their routes say.
  void Drop(std::initializer_list<int> codes) { Drop(std::vector<int>(codes)); }
  void Drop(const std::vector<int>& codes);
  // Runs the message's route; false when no route takes its code.
  bool Run(const TNSEMessage& message) const;

 private:
  void Index(int code, size_t route);

  std::vector<Route> routes_;
  std::vector<std::pair<int, size_t>> by_code_;  // ascending codes, each with its route
};
