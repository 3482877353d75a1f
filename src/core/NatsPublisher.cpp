#include "core/NatsPublisher.h"

#include <fmt/format.h>
#include <nats/nats.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>

#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

using namespace nats_names;

namespace {

std::string StatusText(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last != nullptr && *last != '\0' && text != last) text += std::string(": ") + last;
  return text;
}

}  // namespace

// What the client's threads hold: where to post, and whether the publisher
// still lives when the post runs.
struct TFormNatsPublisher::Bridge {
  boost::asio::io_context& io;
  std::weak_ptr<bool> alive;
  TFormNatsPublisher* owner;

  template <typename F>
  void Post(F f) {
    boost::asio::post(io, [alive = alive, owner = owner, f = std::move(f)]() mutable {
      const auto a = alive.lock();
      if (a && *a) f(*owner);
    });
  }

  // Acknowledgements gather in a lock-free list; only the one that finds it
  // empty posts, and the loop takes all that came meanwhile in one turn.
  struct AckNote {
    AckNote* next;
    int32_t seq;
    bool ok;
    bool duplicate;
    std::string error;
  };
  std::atomic<AckNote*> acks{nullptr};

  // The notes in arrival order, the list left empty.
  AckNote* TakeAcks() {
    AckNote* n = acks.exchange(nullptr, std::memory_order_acquire);
    AckNote* ordered = nullptr;
    while (n != nullptr) {
      AckNote* next = n->next;
      n->next = ordered;
      ordered = n;
      n = next;
    }
    return ordered;
  }

  static void OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* b = static_cast<Bridge*>(closure);
    const int64_t seq = NatsHeaderInt(msg, kSeqNo);
    natsMsg_Destroy(msg);
    if (seq < 0 || seq > INT32_MAX) return;
    auto* note = new AckNote{nullptr, static_cast<int32_t>(seq), pa != nullptr, pa != nullptr && pa->Duplicate, {}};
    if (!note->ok && pae != nullptr)
      note->error = fmt::format("{} (code {}){}{}", natsStatus_GetText(pae->Err), static_cast<int>(pae->ErrCode),
                                pae->ErrText ? ": " : "", pae->ErrText ? pae->ErrText : "");
    AckNote* head = b->acks.load(std::memory_order_relaxed);
    do note->next = head;
    while (!b->acks.compare_exchange_weak(head, note, std::memory_order_release, std::memory_order_relaxed));
    if (head == nullptr) b->Post([](TFormNatsPublisher& p) { p.TakeAcks(); });
  }
  static void OnDisconnected(natsConnection*, void* closure) {
    static_cast<Bridge*>(closure)->Post([](TFormNatsPublisher& p) { p.Disconnected(); });
  }
  static void OnReconnected(natsConnection*, void* closure) {
    static_cast<Bridge*>(closure)->Post([](TFormNatsPublisher& p) { p.Reconnected(false); });
  }
  static void OnConnected(natsConnection*, void* closure) {
    static_cast<Bridge*>(closure)->Post([](TFormNatsPublisher& p) { p.Reconnected(true); });
  }
};

// The worker's answer.
struct TFormNatsPublisher::SyncResult {
  bool connected = false;
  std::string error;
  std::string note;
  uint64_t stream_last = 0;  // the stream's last sequence
  int32_t last_seq_no = 0;   // SeqNo of the stream's last message when it is of today
  int64_t last_synthetic = 0;  // the last open/high/low number it holds, when that message is one
};

namespace {

// Connects; the client keeps trying on its own when the server is not there yet.
natsStatus Connect(const TNatsConfig& c, TFormNatsPublisher::Bridge* bridge, natsConnection** nc) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  // Every server of a cluster: the client starts on any of them and moves
  // to another when its own goes away.
  const std::vector<std::string> urls = NatsServerUrls(c.url);
  std::vector<const char*> servers;
  for (const std::string& u : urls) servers.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetName(opts, "tickora");
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 500);
  if (s == NATS_OK && !c.user.empty()) s = natsOptions_SetUserInfo(opts, c.user.c_str(), c.password.c_str());
  if (s == NATS_OK && !c.token.empty()) s = natsOptions_SetToken(opts, c.token.c_str());
  if (s == NATS_OK && !c.credentials_file.empty())
    s = natsOptions_SetUserCredentialsFromFiles(opts, c.credentials_file.c_str(), nullptr);
  using B = TFormNatsPublisher::Bridge;
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &B::OnDisconnected, bridge);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &B::OnReconnected, bridge);
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, &B::OnConnected, bridge);
  if (s == NATS_OK) s = natsConnection_Connect(nc, opts);
  natsOptions_Destroy(opts);
  return s;
}

bool TakesOurSubjects(const jsStreamConfig* cfg) {
  if (cfg == nullptr) return false;
  for (int i = 0; i < cfg->SubjectsLen; ++i)
    if (cfg->Subjects[i] != nullptr && (std::strcmp(cfg->Subjects[i], kAllSubjects) == 0 ||
                                        std::strcmp(cfg->Subjects[i], ">") == 0))
      return true;
  return false;
}

void SetRetention(jsStreamConfig& cfg, const TNatsConfig& c) {
  cfg.MaxAge = c.max_age_seconds * 1000000000LL;
  cfg.MaxBytes = c.max_bytes;
  cfg.MaxMsgs = c.max_msgs;
  cfg.Duplicates = c.duplicate_window_seconds * 1000000000LL;
}

bool SameRetention(const jsStreamConfig& a, const TNatsConfig& c) {
  jsStreamConfig b;
  jsStreamConfig_Init(&b);
  SetRetention(b, c);
  return a.MaxAge == b.MaxAge && a.MaxBytes == b.MaxBytes && a.MaxMsgs == b.MaxMsgs && a.Duplicates == b.Duplicates;
}

// Finds or creates the stream and reads its last message. Runs on the worker.
void SyncStream(const TNatsConfig& c, const std::string& day, jsCtx* js, TFormNatsPublisher::SyncResult& r) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, c.stream.c_str(), nullptr, &jerr);
  if (s == NATS_NOT_FOUND) {
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {kAllSubjects};
    cfg.Name = c.stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Replicas = c.replicas;
    SetRetention(cfg, c);
    s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
    if (s != NATS_OK) {
      r.error = fmt::format("cannot create stream {}: {}", c.stream, StatusText(s));
      return;
    }
    r.note = fmt::format("Stream {} created", c.stream);
  } else if (s != NATS_OK) {
    r.error = fmt::format("cannot read stream {}: {}", c.stream, StatusText(s));
    return;
  } else if (!TakesOurSubjects(si->Config)) {
    std::string subjects;
    for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i)
      subjects += std::string(subjects.empty() ? "" : ", ") + si->Config->Subjects[i];
    r.error = fmt::format("stream {} takes subjects [{}], not {}: not publishing", c.stream, subjects, kAllSubjects);
    jsStreamInfo_Destroy(si);
    return;
  } else if (c.retention_set && si->Config != nullptr && !SameRetention(*si->Config, c)) {
    jsStreamConfig cfg = *si->Config;
    SetRetention(cfg, c);
    jsStreamInfo* updated = nullptr;
    s = js_UpdateStream(&updated, js, &cfg, nullptr, &jerr);
    r.note = s == NATS_OK ? fmt::format("Stream {}: retention set from the settings", c.stream)
                          : fmt::format("Stream {}: retention not changed: {}", c.stream, StatusText(s));
    jsStreamInfo_Destroy(updated);
  }
  r.stream_last = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  if (r.stream_last == 0) return;
  natsMsg* last = nullptr;
  s = js_GetMsg(&last, js, c.stream.c_str(), r.stream_last, nullptr, &jerr);
  if (s != NATS_OK) {
    r.error = fmt::format("cannot read the last message of {}: {}", c.stream, StatusText(s));
    return;
  }
  const char* msg_day = nullptr;
  const int64_t seq = NatsHeaderInt(last, kSeqNo);
  if (natsMsgHeader_Get(last, kDay, &msg_day) == NATS_OK && msg_day != nullptr && day == msg_day && seq > 0 &&
      seq <= INT32_MAX)
    r.last_seq_no = static_cast<int32_t>(seq);
  const char* mark = nullptr;
  const char* id = nullptr;
  if (r.last_seq_no > 0 && natsMsgHeader_Get(last, kSynthetic, &mark) == NATS_OK &&
      natsMsgHeader_Get(last, kMsgId, &id) == NATS_OK && id != nullptr) {
    // day.ohl.N, or day.ohl.first-last for a batch: the number after the last separator.
    const std::string_view text(id);
    const std::string_view number = text.substr(text.find_last_of(".-") + 1);
    int64_t n = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), n).ptr == number.data() + number.size())
      r.last_synthetic = n;
  }
  natsMsg_Destroy(last);
}

}  // namespace

TNatsConfig ReadNatsConfig(const std::string& url) {
  TNatsConfig c;
  c.url = url.empty() ? ReadSettingString("NatsUrl", "") : url;
  c.stream = ReadSettingString("NatsStream", c.stream);
  c.max_age_seconds = std::max(0, ReadSettingInteger("NatsMaxAgeSec", 0));
  const int64_t megabytes = ReadSettingInteger("NatsMaxMB", 0);
  c.max_bytes = megabytes > 0 ? megabytes * 1048576 : -1;
  c.max_msgs = ReadSettingInteger("NatsMaxMsgs", -1);
  if (c.max_msgs <= 0) c.max_msgs = -1;
  c.replicas = std::clamp(ReadSettingInteger("NatsReplicas", 1), 1, 5);
  c.duplicate_window_seconds = std::clamp(ReadSettingInteger("NatsDuplicateWindowSec", 120), 1, 86400);
  c.per_record = ReadSettingInteger("NatsPerRecordSubjects", 0) != 0;
  c.max_pending = std::clamp(ReadSettingInteger("NatsMaxPending", 4096), 1, 1000000);
  c.ack_wait_ms = std::clamp(ReadSettingInteger("NatsAckWaitMs", 5000), 100, 600000);
  c.outbox_limit = static_cast<size_t>(std::clamp(ReadSettingInteger("NatsOutbox", 1000000), 1000, 100000000));
  c.retention_set = HasSettingInteger("NatsMaxAgeSec") || HasSettingInteger("NatsMaxMB") ||
                    HasSettingInteger("NatsMaxMsgs") || HasSettingInteger("NatsDuplicateWindowSec");
  c.user = ReadSettingString("NatsUser", "");
  c.password = ReadSettingString("NatsPassword", "");
  c.token = ReadSettingString("NatsToken", "");
  const std::string creds = DataRoot() + "/nats.creds";
  struct stat st {};
  if (::stat(creds.c_str(), &st) == 0 && S_ISREG(st.st_mode)) c.credentials_file = creds;
  return c;
}

std::vector<std::string> NatsServerUrls(const std::string& list) {
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    std::string one = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t first = one.find_first_not_of(" \t");
    if (first != std::string::npos) urls.push_back(one.substr(first, one.find_last_not_of(" \t") - first + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return urls;
}

std::string RedactedUrl(const std::string& url) {
  // scheme://user:pass@host -> scheme://***@host, for each server of the list.
  std::string out;
  for (std::string one : NatsServerUrls(url)) {
    const size_t at = one.rfind('@');
    if (at != std::string::npos) {
      const size_t scheme = one.find("://");
      const size_t from = scheme == std::string::npos || scheme > at ? 0 : scheme + 3;
      one = one.substr(0, from) + "***" + one.substr(at);
    }
    out += (out.empty() ? "" : ",") + one;
  }
  return out;
}

TFormNatsPublisher::TFormNatsPublisher(boost::asio::io_context& io, TFormKeyDataMem& log, TNatsConfig config,
                                       std::string day)
    : Component("NatsPublisher", "NATS JetStream"), io_(io), log_(log), config_(std::move(config)),
      day_(std::move(day)), retry_timer_(io, config_.retry_ms), synthetic_base_(SystemClock().UnixMs() * 1000) {
  SetMetricRole("nats");
  bridge_.reset(new Bridge{io_, alive_, this});
  retry_timer_.OnTimer.Set([this] {
    retry_timer_.SetEnabled(false);
    if (state_ == State::Retrying) StartSync();
  });
  AddField("URL", [this] { return RedactedUrl(config_.url); });
  AddField("Stream", [this] { return config_.stream; });
  AddField("State", [this] { return StateName(); });
  AddCounter("Published", published_, Metric::Total("published_messages_total"));
  AddCounter("Acknowledged", acknowledged_, Metric::Total("acknowledged_messages_total"));
  AddCounter("Messages", messages_, CounterKind::Total);
  AddCounter("Pending", [this] { return static_cast<double>(in_flight_.size()); }, Metric::Level("pending_messages"));
  AddCounter("Outbox", [this] { return static_cast<double>(outbox_.size()); }, Metric::Level("outbox_messages"));
  AddCounter("OutboxSecondsLeft", [this] {
    SampleHorizon();
    return horizon_.SecondsLeft();
  });
  AddCounter("AckedSeqNo", acked_upto_, Metric::Level("acknowledged_sequence"));
  AddCounter("ResumedFrom", resumed_from_, Metric::Level("resumed_from_sequence"));
  AddCounter("Reconnects", reconnects_, CounterKind::Total);
  AddCounter("Duplicates", duplicates_, CounterKind::Total);
  AddCounter("Errors", errors_, CounterKind::Total);
  AddCounter("LogReadBacks", log_read_backs_, CounterKind::Total);
  AddCounter("SyntheticTaken", synthetic_taken_, CounterKind::Total);
  AddCounter("SyntheticMissed", synthetic_missed_, CounterKind::Total);
  AddCommand("Resync", [this] {
    if (state_ == State::Retrying || state_ == State::Publishing) Fail("resync asked by the operator");
  });
  Log();
  health_ = HealthSourceHandle([this](HealthSample& sample) { ReportHealth(sample); });
}

void TFormNatsPublisher::SampleHorizon() {
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  horizon_.Sample(now, fan_out_upto_, outbox_.size(), config_.outbox_limit);
}

void TFormNatsPublisher::ReportHealth(HealthSample& sample) {
  SampleHorizon();
  if (!horizon_.Alarm()) return;
  sample.Add(HealthLevel::Degraded,
             fmt::format("NATS outbox full in {:.0f} s at {:.0f} records/s (holds {} of {})", horizon_.SecondsLeft(),
                         horizon_.InRate(), outbox_.size(), config_.outbox_limit));
}

TFormNatsPublisher::~TFormNatsPublisher() {
  *alive_ = false;
  retry_timer_.SetEnabled(false);
  JoinWorker();
  if (js_ != nullptr) {
    DropPendingList();
    jsCtx_Destroy(js_);
  }
  for (Bridge::AckNote* n = bridge_->TakeAcks(); n != nullptr;) {
    Bridge::AckNote* next = n->next;
    delete n;
    n = next;
  }
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
    // The client's callback thread may still report the close through the
    // bridge after this; its posts find the publisher gone and do nothing.
    (void)bridge_.release();
  }
}

const std::string& TFormNatsPublisher::StateName() const {
  static const std::string names[] = {"idle", "syncing", "waiting for the server", "publishing", "retrying"};
  return names[static_cast<int>(state_)];
}

void TFormNatsPublisher::Note(const std::string& line) {
  // A failure repeated on every retry is written once.
  if (line == last_note_) return;
  last_note_ = line;
  Log().AddStamped(line);
}

void TFormNatsPublisher::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

void TFormNatsPublisher::Start() {
  if (config_.url.empty()) return;
  Log().AddStamped("Publishing to " + RedactedUrl(config_.url) + ", stream " + config_.stream);
  StartSync();
}

void TFormNatsPublisher::StartSync() {
  if (worker_busy_) return;
  JoinWorker();
  worker_busy_ = true;
  state_ = State::Syncing;
  const bool connect = nc_ == nullptr;
  // While the worker runs, the loop leaves the connection alone: the worker
  // may set it, and the join or the posted result orders that before any use.
  worker_ = std::thread([this, connect, c = config_, day = day_, bridge = bridge_.get()] {
    SyncResult r;
    natsStatus s = NATS_OK;
    if (connect) {
      s = Connect(c, bridge, &nc_);
      if (s == NATS_OK || s == NATS_NOT_YET_CONNECTED) {
        jsOptions o;
        jsOptions_Init(&o);
        o.PublishAsync.MaxPending = c.max_pending;
        o.PublishAsync.AckHandler = &Bridge::OnAck;
        o.PublishAsync.AckHandlerClosure = bridge;
        o.PublishAsync.StallWait = 1;
        const natsStatus js_status = natsConnection_JetStream(&js_, nc_, &o);
        if (js_status != NATS_OK) r.error = "cannot open JetStream: " + StatusText(js_status);
        r.connected = s == NATS_OK;
      } else {
        r.error = "cannot connect: " + StatusText(s);
      }
    } else {
      r.connected = true;
    }
    if (r.error.empty() && r.connected && js_ != nullptr) SyncStream(c, day, js_, r);
    bridge->Post([r](TFormNatsPublisher& p) { p.SyncDone(r); });
  });
}

void TFormNatsPublisher::SyncDone(const SyncResult& r) {
  worker_busy_ = false;
  if (!r.note.empty()) Log().AddStamped(r.note);
  if (!r.error.empty()) {
    ++errors_;
    Note("NATS: " + r.error);
    if (nc_ == nullptr) {  // a URL the client refuses: nothing to retry
      state_ = State::Idle;
      return;
    }
    state_ = State::Retrying;
    retry_timer_.SetEnabled(true);
    return;
  }
  if (!r.connected) {
    // The client may have connected while the worker was still answering.
    if (connected_) {
      StartSync();
      return;
    }
    state_ = State::WaitingForServer;
    Note("NATS: waiting for " + RedactedUrl(config_.url));
    return;
  }
  connected_ = true;
  expected_stream_seq_ = r.stream_last;
  const int32_t stored = r.last_seq_no;
  if (captured_upto_ < 0) {
    captured_upto_ = stored;
    acked_upto_ = stored;
    for (const Entry& e : early_) {
      if (e.seq > stored) Capture(e.seq);
      if (captured_upto_ == e.seq && outbox_.size() < config_.outbox_limit) outbox_.push_back(e);
      else ++synthetic_missed_;
    }
    early_.clear();
  } else if (stored < acked_upto_) {
    // The stream lost what it had acknowledged (a new store): from the memory log again.
    outbox_.clear();
    captured_upto_ = stored;
    ++log_read_backs_;
    Log().AddStamped(fmt::format("Stream holds SeqNo {} only, {} was acknowledged: republishing from the memory log",
                                 stored, acked_upto_));
  } else {
    // Open/high/low records that follow the last SeqNo stored are stored up
    // to the number the last message names, when it is one of them.
    // Records given back by a failure that the stream turns out to hold were
    // published and stored: they count as acknowledged.
    while (!outbox_.empty() &&
           (outbox_.front().seq < stored ||
            (outbox_.front().seq == stored &&
             (outbox_.front().synthetic == 0 || outbox_.front().synthetic <= r.last_synthetic)))) {
      outbox_.pop_front();
      ++acknowledged_;
    }
    captured_upto_ = std::max(captured_upto_, stored);
  }
  acked_upto_ = stored;
  prev_seq_ = stored;
  resumed_from_ = stored;
  const std::string line = fmt::format("Stream {} at {}: publishing after SeqNo {}", config_.stream, r.stream_last, stored);
  if (line != last_sync_line_) Log().AddStamped(line);
  last_sync_line_ = line;
  state_ = State::Publishing;
  Pump();
}

void TFormNatsPublisher::Broadcast(int32_t last_sent) {
  fan_out_upto_ = std::max(fan_out_upto_, last_sent);
  if (captured_upto_ >= 0) {
    Capture(fan_out_upto_);
    Pump();
  }
  SampleHorizon();
}

void TFormNatsPublisher::Leading(int32_t last_sent, std::span<const uint8_t> records) {
  const size_t n = records.size() / tick2::kSize;
  if (n == 0) return;
  fan_out_upto_ = std::max(fan_out_upto_, last_sent);
  if (captured_upto_ < 0) {
    // The stream's place is not known yet: kept, and taken behind their
    // frame's records once it is (the memory log does not hold them).
    if (early_.size() + n > config_.outbox_limit) synthetic_missed_ += static_cast<int64_t>(n);
    else TakeLeading(early_, last_sent, records);
    return;
  }
  Capture(last_sent);
  if (captured_upto_ != last_sent || outbox_.size() + n > config_.outbox_limit) {
    synthetic_missed_ += static_cast<int64_t>(n);
    return;
  }
  TakeLeading(outbox_, last_sent, records);
}

void TFormNatsPublisher::TakeLeading(std::deque<Entry>& to, int32_t last_sent, std::span<const uint8_t> records) {
  for (size_t i = 0; i < records.size() / tick2::kSize; ++i) {
    Entry e{last_sent, Tick2{}};
    std::memcpy(&e.record, records.data() + i * tick2::kSize, tick2::kSize);
    e.synthetic = synthetic_base_ + ++synthetic_taken_;
    to.push_back(e);
  }
}

void TFormNatsPublisher::Capture(int32_t upto) {
  if (captured_upto_ >= upto) return;
  const size_t room = outbox_.size() < config_.outbox_limit ? config_.outbox_limit - outbox_.size() : 0;
  if (room == 0) {
    if (!capture_behind_) {
      capture_behind_ = true;
      ++log_read_backs_;
      Log().AddStamped(fmt::format("Outbox full at SeqNo {}: the rest follows from the memory log, which keeps "
                                   "only the latest change of each key",
                                   captured_upto_));
    }
    return;
  }
  size_t taken = 0;
  const int32_t last = log_.VisitBroadcastEntries(captured_upto_, upto, room, [&](int32_t seq, const Tick2& t) {
    outbox_.push_back({seq, t});
    ++taken;
  });
  captured_upto_ = taken < room ? upto : last;
  if (captured_upto_ >= fan_out_upto_) capture_behind_ = false;
}

void TFormNatsPublisher::Pump() {
  if (state_ != State::Publishing || js_ == nullptr) return;
  // A slice per run, the rest posted: the broadcast and the clients' sockets
  // get their turn between slices.
  size_t records = 0;
  for (int n = 0; in_flight_.size() < static_cast<size_t>(config_.max_pending); ++n) {
    if (outbox_.empty()) {
      Capture(fan_out_upto_);
      if (outbox_.empty()) return;
    }
    if (n == kPublishSlice || records >= kSliceRecords) {
      PostPump();
      return;
    }
    const size_t k = NextMessageRecords();
    if (!PublishMessage(k)) return;
    in_flight_.push_back({unacked_.back().seq, k});
    records += k;
  }
}

void TFormNatsPublisher::PostPump() {
  if (pump_posted_) return;
  pump_posted_ = true;
  bridge_->Post([](TFormNatsPublisher& p) {
    p.pump_posted_ = false;
    p.Pump();
  });
}

namespace {

// Decimal text of n; valid until the next call with the same buffer.
const char* Decimal(char (&buf)[24], int64_t n) {
  *std::to_chars(buf, buf + sizeof buf - 1, n).ptr = '\0';
  return buf;
}

}  // namespace

size_t TFormNatsPublisher::NextMessageRecords() const {
  if (config_.per_record) return 1;
  // A run of one exchange, all logged records or all open/high/low records
  // that follow one SeqNo: the stream's order stays the SeqNo order.
  const Entry& first = outbox_.front();
  size_t n = 1;
  while (n < outbox_.size() && n < kBatchRecords) {
    const Entry& e = outbox_[n];
    if (e.record.Exchange != first.record.Exchange || (e.synthetic != 0) != (first.synthetic != 0) ||
        (first.synthetic != 0 && e.seq != first.seq))
      break;
    ++n;
  }
  return n;
}

bool TFormNatsPublisher::PublishMessage(size_t records) {
  // Buffers kept across messages: no allocation of our own per message.
  const Entry& first = outbox_.front();
  const Entry& last = outbox_[records - 1];
  char seq[24], prev[24], n[24];
  Decimal(seq, last.seq);
  Decimal(prev, prev_seq_);
  msg_id_.assign(day_).append(1, '.');
  if (first.synthetic != 0) msg_id_.append(nats_names::kSyntheticOhl).append(1, '.').append(Decimal(n, first.synthetic));
  else msg_id_.append(Decimal(n, first.seq));
  if (!config_.per_record) msg_id_.append(1, '-').append(first.synthetic != 0 ? Decimal(n, last.synthetic) : seq);
  const uint8_t* data = first.record.Bytes();
  size_t length = tick2::kSize;
  if (config_.per_record) {
    NatsSubject(first.record, subject_);
  } else {
    NatsBatchSubject(first.record.Exchange, subject_);
    body_.clear();
    for (size_t i = 0; i < records; ++i) AppendNatsBatchEntry(body_, outbox_[i].seq, outbox_[i].record);
    data = body_.data();
    length = body_.size();
  }
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, subject_.c_str(), nullptr, reinterpret_cast<const char*>(data),
                                static_cast<int>(length));
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kSeqNo, seq);
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kDay, day_.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kPrev, prev);
  if (s == NATS_OK && first.synthetic != 0) s = natsMsgHeader_Set(m, kSynthetic, kSyntheticOhl);
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MsgId = msg_id_.c_str();
  po.MaxWait = config_.ack_wait_ms;
  po.ExpectLastSeq = expected_stream_seq_;
  if (s == NATS_OK) {
    async_used_ = true;
    s = js_PublishMsgAsync(js_, &m, &po);
  }
  natsMsg_Destroy(m);
  if (s != NATS_OK) {
    Fail("publish: " + StatusText(s));
    return false;
  }
  published_ += static_cast<int64_t>(records);
  ++messages_;
  ++expected_stream_seq_;
  if (first.synthetic == 0) prev_seq_ = last.seq;
  for (size_t i = 0; i < records; ++i) {
    unacked_.push_back(outbox_.front());
    outbox_.pop_front();
  }
  return true;
}

void TFormNatsPublisher::Acked(int32_t seq, bool ok, bool duplicate, const std::string& error) {
  auto it = in_flight_.begin();
  // A logged message and the open/high/low one after it share their SeqNo: acks come in order.
  while (it != in_flight_.end() && (it->seq != seq || it->acked)) ++it;
  if (it == in_flight_.end()) return;  // given back by an earlier failure
  if (!ok) {
    ++errors_;
    Fail(fmt::format("SeqNo {} not stored: {}", seq, error));
    return;
  }
  it->acked = true;
  acknowledged_ += static_cast<int64_t>(it->records);
  // Progress: the next failure is news again, and retries start quick.
  last_note_.clear();
  retry_timer_.SetInterval(config_.retry_ms);
  if (duplicate) ++duplicates_;
  while (!in_flight_.empty() && in_flight_.front().acked) {
    acked_upto_ = in_flight_.front().seq;
    unacked_.erase(unacked_.begin(), unacked_.begin() + static_cast<std::ptrdiff_t>(in_flight_.front().records));
    in_flight_.pop_front();
  }
}

void TFormNatsPublisher::TakeAcks() {
  for (Bridge::AckNote* n = bridge_->TakeAcks(); n != nullptr;) {
    Acked(n->seq, n->ok, n->duplicate, n->error);
    Bridge::AckNote* next = n->next;
    delete n;
    n = next;
  }
  Pump();
}

void TFormNatsPublisher::Fail(const std::string& why) {
  Note("NATS: " + why + fmt::format("; keeping place after SeqNo {}", acked_upto_));
  // Everything unacknowledged goes back to the outbox in order; the stream's
  // last message decides where publishing goes on.
  DropPendingList();
  outbox_.insert(outbox_.begin(), unacked_.begin(), unacked_.end());
  unacked_.clear();
  in_flight_.clear();
  if (state_ == State::Syncing) return;
  if (connected_) {
    state_ = State::Retrying;
    // A failure that repeats (a full stream) is retried less and less often.
    retry_timer_.SetInterval(std::min(retry_timer_.Interval() * 2, kRetryLimitMs));
    retry_timer_.SetEnabled(true);
  } else {
    state_ = State::WaitingForServer;
  }
}

// The client keeps its list of unacknowledged messages only from the first
// asynchronous publish on: asking for it before then crashes inside the
// client, so it is asked only after one.
void TFormNatsPublisher::DropPendingList() {
  if (js_ == nullptr || !async_used_) return;
  natsMsgList pending{};
  if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
}

void TFormNatsPublisher::Disconnected() {
  connected_ = false;
  Note(fmt::format("NATS: connection lost; keeping place after SeqNo {}", acked_upto_));
  if (state_ == State::Publishing) Fail("connection lost");
  else if (state_ == State::Retrying) state_ = State::WaitingForServer;
}

void TFormNatsPublisher::Reconnected(bool first) {
  connected_ = true;
  if (!first) ++reconnects_;
  Log().AddStamped(first ? "NATS: connected" : "NATS: reconnected");
  if (state_ == State::WaitingForServer || state_ == State::Retrying) StartSync();
}
