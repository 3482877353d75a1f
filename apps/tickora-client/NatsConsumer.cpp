#include "NatsConsumer.h"

#include "TickPrint.h"

#include <fmt/printf.h>
#include <nats/nats.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/NatsNames.h"
#include "store/Tick2Record.h"

namespace {

// "YYYY-MM-DD hh:mm:ss" or "hh:mm:ss" of today, local time, as nanoseconds since the epoch.
bool ParseLocalTime(const std::string& text, int64_t& ns) {
  std::tm tm{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &tm);
  int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday, h, mi, s;
  char sep;
  if (std::sscanf(text.c_str(), "%d-%d-%d%c%d:%d:%d", &y, &mo, &d, &sep, &h, &mi, &s) != 7 &&
      std::sscanf(text.c_str(), "%d:%d:%d", &h, &mi, &s) != 3)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return false;
  ns = static_cast<int64_t>(t) * 1000000000LL;
  return true;
}

// The first stream sequence whose SeqNo is above `after`, found by halving
// (SeqNos rise with the stream); the stream's first when it cannot tell.
uint64_t StartAfterSeqNo(jsCtx* js, const std::string& stream, int32_t after) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js, stream.c_str(), nullptr, nullptr) != NATS_OK) return 1;
  uint64_t lo = si->State.FirstSeq, hi = si->State.LastSeq + 1;
  jsStreamInfo_Destroy(si);
  const uint64_t first = lo;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    natsMsg* m = nullptr;
    if (js_GetMsg(&m, js, stream.c_str(), mid, nullptr, nullptr) != NATS_OK) return first;
    const int64_t seq = NatsHeaderInt(m, nats_names::kSeqNo);
    natsMsg_Destroy(m);
    if (seq < 0) return first;
    if (seq <= after) lo = mid + 1;
    else hi = mid;
  }
  return std::max<uint64_t>(lo, 1);
}

}  // namespace

int ReadFromNats(const NatsReadOptions& o, const std::atomic<bool>& interrupted) {
  int64_t start_ns = 0;
  if (!o.from_time.empty() && !ParseLocalTime(o.from_time, start_ns)) {
    std::fprintf(stderr, "tickora-client: --from-time wants YYYY-MM-DD hh:mm:ss or hh:mm:ss, not \"%s\"\n",
                 o.from_time.c_str());
    return 2;
  }
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, o.url.c_str());
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, nullptr);
  if (s != NATS_OK) {
    std::fprintf(stderr, "tickora-client: cannot connect to NATS: %s\n", natsStatus_GetText(s));
    natsConnection_Destroy(nc);
    return 2;
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = o.stream.c_str();
  so.Ordered = true;
  if (o.from_seq > 0) {
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = StartAfterSeqNo(js, o.stream, o.from_seq);
  } else if (start_ns > 0) {
    so.Config.DeliverPolicy = js_DeliverByStartTime;
    so.Config.OptStartTime = start_ns;
  }
  jsErrCode jerr = static_cast<jsErrCode>(0);
  s = js_SubscribeSync(&sub, js, o.subject.c_str(), nullptr, &so, &jerr);
  if (s != NATS_OK) {
    std::fprintf(stderr, "tickora-client: cannot read %s from stream %s: %s (%d)\n", o.subject.c_str(),
                 o.stream.c_str(), natsStatus_GetText(s), static_cast<int>(jerr));
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return 2;
  }
  // The consumer is flow-controlled (ordered): the server sends no faster
  // than it is read, so the client's own queue needs no bound, and a bound
  // would drop messages of a busy stream.
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
  // Only a subject that takes every record can check the chain of SeqNos.
  const bool whole = o.subject == nats_names::kAllSubjects || o.subject == ">";
  int64_t printed = 0, last_seq = -1, gaps = 0, duplicates = 0, bad = 0, drops = 0, synthetic = 0;
  std::string day;
  int result = 0;
  while (!interrupted && (o.count < 0 || printed < o.count)) {
    natsMsg* m = nullptr;
    const int64_t wait_ms = o.timeout > 0 ? static_cast<int64_t>(o.timeout * 1000) : 500;
    s = natsSubscription_NextMsg(&m, sub, wait_ms);
    if (s == NATS_TIMEOUT) {
      if (o.timeout > 0) {
        if (o.count >= 0) result = 1;
        break;
      }
      continue;
    }
    if (s == NATS_SLOW_CONSUMER) {
      // Messages were dropped before reaching us: the read is not whole.
      ++drops;
      std::fprintf(stderr, "tickora-client: messages dropped: the stream was not read whole\n");
      result = 2;
      break;
    }
    if (s != NATS_OK) {
      std::fprintf(stderr, "tickora-client: %s\n", natsStatus_GetText(s));
      result = 2;
      break;
    }
    const int64_t seq = NatsHeaderInt(m, nats_names::kSeqNo);
    const int64_t prev = NatsHeaderInt(m, nats_names::kPrev);
    const char* header = nullptr;
    const bool has_day = natsMsgHeader_Get(m, nats_names::kDay, &header) == NATS_OK && header != nullptr;
    const std::string msg_day = has_day ? header : "";
    header = nullptr;
    const bool marked = natsMsgHeader_Get(m, nats_names::kSynthetic, &header) == NATS_OK && header != nullptr;
    const std::string mark_text = marked ? header : "";
    const char* mark = marked ? mark_text.c_str() : nullptr;
    const std::string subject = natsMsg_GetSubject(m);
    const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)),
                                        static_cast<size_t>(std::max(0, natsMsg_GetDataLength(m))));
    // Either form as (SeqNo, record) in stream order.
    std::optional<std::vector<NatsBatchRecord>> records;
    if (IsNatsBatchSubject(subject)) {
      records = DecodeNatsBatch(body);
      if (records && records->back().seq != seq) records.reset();
    } else if (body.size() == tick2::kSize) {
      records.emplace(1);
      records->front().seq = static_cast<int32_t>(seq);
      std::memcpy(records->front().record.Bytes(), body.data(), tick2::kSize);
    }
    natsMsg_Destroy(m);
    if (seq < 0 || seq > INT32_MAX || !records) {
      ++bad;
      std::fprintf(stderr, "not a record: %s (%zu bytes)\n", subject.c_str(), body.size());
      continue;
    }
    if (has_day && day != msg_day) {
      day = msg_day;  // a new day numbers afresh
      last_seq = -1;
    }
    int64_t before = prev;  // in a batch each record follows the one before it
    for (const NatsBatchRecord& r : *records) {
      if (o.count >= 0 && printed >= o.count) break;
      const int64_t at = r.seq;
      const int64_t follows = before;
      before = at;
      // An open/high/low record carries the SeqNo it follows: it leads the
      // records after it and is outside the chain.
      if (o.from_seq > 0 && (mark != nullptr ? at < o.from_seq : at <= o.from_seq)) continue;
      if (mark != nullptr) {
        PrintRecord(r.record, at, "subject", subject, o.json, mark);
        ++synthetic;
        ++printed;
        continue;
      }
      if (last_seq >= 0 && at <= last_seq) {
        ++duplicates;
        std::fprintf(stderr, "duplicate: SeqNo %lld after %lld\n", static_cast<long long>(at),
                     static_cast<long long>(last_seq));
      } else if (whole && last_seq >= 0 && follows != last_seq) {
        ++gaps;
        std::fprintf(stderr, "gap: SeqNo %lld follows %lld, published after %lld\n", static_cast<long long>(at),
                     static_cast<long long>(last_seq), static_cast<long long>(follows));
      }
      PrintRecord(r.record, at, "subject", subject, o.json);
      last_seq = std::max(last_seq, at);
      ++printed;
    }
  }
  // A broken chain or an unreadable message: records were lost or stored twice.
  if (result == 0 && (gaps > 0 || duplicates > 0 || bad > 0)) result = 3;
  std::fflush(stdout);
  if (!o.json)
    std::printf("%lld records, last SeqNo %s, gaps %lld, duplicates %lld%s\n", static_cast<long long>(printed),
                last_seq < 0 ? "none" : std::to_string(last_seq).c_str(), static_cast<long long>(gaps),
                static_cast<long long>(duplicates),
                (bad ? fmt::sprintf(", not records %lld", bad) : std::string())
                    .append(synthetic ? fmt::sprintf(", open/high/low %lld", synthetic) : std::string())
                    .append(drops ? ", DROPPED" : "").c_str());
  std::fflush(nullptr);
  // The client's own threads are stopped before the process ends, so none
  // of them runs on into the exit.
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  jsCtx_Destroy(js);
  natsConnection_Close(nc);
  natsConnection_Destroy(nc);
  nats_CloseAndWait(2000);
  return result;
}
