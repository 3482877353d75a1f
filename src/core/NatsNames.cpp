#include "core/NatsNames.h"

#include <nats/nats.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "support/ByteReader.h"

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

void NatsBatchSubject(char exchange, std::string& out) {
  out.assign("tickora.");
  AppendToken(out, std::string_view(&exchange, 1));
  out.append(1, '.').append(nats_names::kBatch);
}

bool IsNatsBatchSubject(std::string_view subject) {
  const size_t dot = subject.rfind('.');
  return dot != std::string_view::npos && subject.substr(dot + 1) == nats_names::kBatch;
}

void AppendNatsBatchEntry(std::vector<uint8_t>& body, int32_t seq, const Tick2& t) {
  const size_t at = body.size();
  body.resize(at + sizeof(NatsBatchEntry));
  TByteWriter<> w(body.data() + at, sizeof(NatsBatchEntry));
  w.LE32(0, static_cast<uint32_t>(seq));
  w.Bytes(4, t.Bytes(), tick2::kSize);
}

std::optional<std::vector<NatsBatchRecord>> DecodeNatsBatch(std::span<const uint8_t> body) {
  if (body.empty() || body.size() % sizeof(NatsBatchEntry) != 0) return std::nullopt;
  const TByteView<> v(body);
  std::vector<NatsBatchRecord> out(body.size() / sizeof(NatsBatchEntry));
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t at = i * sizeof(NatsBatchEntry);
    out[i].seq = v.LE32s(at);
    v.CopyTo(at + 4, out[i].record.Bytes(), tick2::kSize);
  }
  return out;
}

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
