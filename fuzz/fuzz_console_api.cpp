// The console's request handling: any path and body reach the API as an
// operator's browser (or anyone who holds the token) could send them.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "console/ConsoleApi.h"

namespace {

class Target : public Component {
 public:
  Target() : Component("m1", "Fuzz target") {
    SetMenu("NSE-CM", "Parser");
    AddSwitch("On ?", on);
    AddField("Port", [this] { return std::to_string(port); }, [this](const std::string& v) { port = std::stoi(v); });
    AddField("Name", [] { return std::string("fixed"); });
    AddCounter("Count", count);
    AddCommand("Reset", [this] { ++count; });
    AddCommand("Wipe", [] { throw std::runtime_error("refused"); }, [] { return std::string("Sure ?"); });
    Log().Add("ready");
  }
  bool on = false;
  int port = 0;
  uint64_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target target;
  static ConsoleFeed feed;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t newline = input.find('\n');
  const std::string path = input.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  ApiReply reply = HandleApiRequest(data[0] & 1 ? "POST" : "GET", path, body);
  if (reply.status < 200 || reply.status > 599) __builtin_trap();
  if (nlohmann::json::parse(reply.body, nullptr, false).is_discarded()) __builtin_trap();
  QueryValue(path, "token");
  if (target.Log().Lines().size() > TFrameMemo::kClearAbove + 1) target.Log().Clear();
  feed.Poll();
  return 0;
}
