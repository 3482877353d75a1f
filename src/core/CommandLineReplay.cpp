#include "core/CommandLineReplay.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstdio>
#include <string>

#include "support/UtilsDir.h"

void StartCommandLineReplay(boost::asio::io_context& io, TFormFileReader& reader, const ServerOptions& options,
                            std::function<int64_t()> ticks_in) {
  if (options.replay_file.empty()) return;
  TFormFileReader& r = reader;
  const std::string file = options.replay_file;
  // The operator at the terminal hears how the replay ended, not only the panel.
  const int64_t ticks_before = ticks_in();
  r.OnEnded = [&io, &r, file, ticks_before, ticks_in](const std::string& outcome) {
    std::fprintf(stderr, "tickora: replay of %s: %s; %.0f ticks into the data log so far\n", file.c_str(),
                 outcome.c_str(), static_cast<double>(ticks_in() - ticks_before));
    // Only the command line's run: later runs from the panel stay on the panel.
    boost::asio::post(io, [&r] { r.OnEnded = nullptr; });
  };
  std::string below_root;
  if (!SystemPathOf(file, below_root)) {
    r.Log().AddStamped("Not started: " + below_root);
    std::fprintf(stderr, "tickora: replay of %s refused: %s\n", file.c_str(), below_root.c_str());
    r.OnEnded = nullptr;
    return;
  }
  r.file_name = below_root;
  r.SetSource(options.replay_kind);
  r.decode_time = true;
  r.ignore = false;
  r.start_offset = options.replay_offset;
  r.pause_after = INT64_MAX;
  // Fixed pieces: as fast as the loop allows, a large piece every
  // millisecond with other work between; at a rate, a tenth of a second's
  // bytes every 100 ms, so the feed flows rather than jumps once a second.
  const int64_t rate = std::clamp<int64_t>(options.replay_rate, 0, INT32_MAX);
  r.fixed_packet = true;
  if (rate <= 0) {
    r.interval_ms = 1;
    r.packet_size = 1 << 20;
  } else {
    r.interval_ms = rate >= 10 ? 100 : 1000;
    r.packet_size = static_cast<int32_t>(std::max<int64_t>(1, rate * r.interval_ms / 1000));
  }
  r.rate = static_cast<int32_t>(rate);
  r.Start(false);
}
