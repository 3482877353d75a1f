#include "core/NatsNames.h"

#include <nats/nats.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

void AppendToken(std::string& out, std::string_view token) {
  bool any = false;
  for (char c : token) {
    if (c == ' ') continue;
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += plain ? c : '_';
    any = true;
  }
  if (!any) out += '_';
}

}  // namespace

void NatsSubject(const Tick2& t, std::string& out) {
  out.assign("tickora.");
  AppendToken(out, std::string_view(&t.Exchange, 1));
  out += '.';
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, t.ScripNo()).ptr);
  out += '.';
  AppendToken(out, TickKindLabel(t));
}

std::string NatsSubject(const Tick2& t) {
  std::string s;
  NatsSubject(t, s);
  return s;
}

int64_t NatsHeaderInt(natsMsg* msg, const char* name) {
  const char* text = nullptr;
  if (msg == nullptr || natsMsgHeader_Get(msg, name, &text) != NATS_OK || text == nullptr) return -1;
  const char* end = text + std::strlen(text);
  int64_t n = -1;
  if (end == text || std::from_chars(text, end, n).ptr != end || n < 0) return -1;
  return n;
}
