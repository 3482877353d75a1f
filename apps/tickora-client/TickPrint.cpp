#include "TickPrint.h"

#include <fmt/printf.h>

#include <cstdio>
#include <nlohmann/json.hpp>

void PrintRecord(const Tick2& t, int64_t seq, const char* source_key, const std::string& source, bool json) {
  if (!json) {
    // The SeqNo first: where a later start point resumes after it.
    std::printf("%lld %s\n", static_cast<long long>(seq), TickToText(t).c_str());
    return;
  }
  std::string hex;
  for (size_t i = 0; i < tick2::kSize; ++i) hex += fmt::sprintf("%02x", t.Bytes()[i]);
  const nlohmann::json j = {{source_key, source},       {"seq", seq},
                            {"exchange", std::string(1, t.Exchange)},
                            {"time", t.TickTime()},     {"scrip", t.ScripNo()},
                            {"kind", std::string(1, t.Kind)},
                            {"label", TickKindLabel(t)}, {"text", TickToText(t)},
                            {"hex", hex}};
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}
