#pragma once
// Publishes the records the fan-out broadcasts to a NATS JetStream stream,
// so that consumers on other machines, in any language, can keep every
// change and replay any part of the day.
//
// Threads. The NATS client runs its own threads; its callbacks (publish
// acknowledgements, connection events) only post to the event loop, and
// acknowledgements arriving together make one post.
// Requests that wait for an answer (connect, stream lookup or creation,
// reading the stream's last message) run one at a time on a worker thread
// whose result is posted back. Publishing itself runs on the loop and never
// waits: at most MaxPending messages are unacknowledged, the rest stays in
// the outbox.
//
// Messages. By default a message carries a run of records of one exchange,
// in SeqNo order (subject tickora.<letter>.batch): the stream's cost is per
// message, and a record each cannot keep up with an exchange's peak. With
// per_record set, each record is a message on its own subject, for
// consumers that filter by scrip.
//
// Place. The stream is the record of what is stored: before publishing, and
// again after any failure or reconnect, the worker reads the stream's last
// message and publishing goes on after its SeqNo (when it is of today).
// Each message expects the stream's last sequence, so nothing is stored out
// of order behind a lost one, and carries Nats-Msg-Id day.SeqNo, so a repeat
// within the stream's duplicate window is stored once.
//
// What "no gap" can mean. The broadcast's records are copied into the outbox
// as they are sent, with their SeqNo, so an outage the outbox can hold loses
// nothing. Past the outbox's bound, and after a restart of the server, the
// rest is read from the memory log, which keeps only the latest change of
// each key: a change superseded meanwhile is not in the stream (the latest
// change of its key is). Those read-backs are counted and logged.
//
// The open/high/low records a frame leads with are in no log: they are taken
// as the frame goes out and published before its records, marked by a
// header, with the SeqNo they follow. Those offered while the stream's place
// is unknown or the outbox is behind are not published, and are counted.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "console/Health.h"
#include "core/NatsNames.h"
#include "core/NatsOutboxHorizon.h"
#include "store/KeyDataMem.h"
#include "support/Component.h"
#include "support/Timer.h"

typedef struct __natsConnection natsConnection;
typedef struct __jsCtx jsCtx;

struct TNatsConfig {
  std::string url;
  std::string stream = nats_names::kStream;
  // Retention of a stream created here; applied to an existing one only
  // when the operator has set any of them.
  bool retention_set = false;
  int64_t max_age_seconds = 0;  // 0: no limit
  int64_t max_bytes = -1;       // -1: no limit
  int64_t max_msgs = -1;
  int64_t duplicate_window_seconds = 120;
  int replicas = 1;  // copies of a stream created here, one per cluster node
  bool per_record = false;  // one message per record, on the record's subject
  int max_pending = 4096;
  int ack_wait_ms = 5000;
  size_t outbox_limit = 1000000;
  int retry_ms = 2000;
  // Credentials: settings, or a credentials file under the data root.
  std::string user, password, token, credentials_file;
};

// The settings ("NatsUrl" unless url is given, "NatsStream", "NatsMaxAgeSec",
// "NatsMaxMB", "NatsMaxMsgs", "NatsDuplicateWindowSec", "NatsReplicas", "NatsMaxPending",
// "NatsAckWaitMs", "NatsOutbox", "NatsPerRecordSubjects", "NatsUser", "NatsPassword", "NatsToken") and
// the file "nats.creds" in the data root when it exists.
TNatsConfig ReadNatsConfig(const std::string& url);
// The servers of a comma-separated list, spaces around each left out.
std::vector<std::string> NatsServerUrls(const std::string& list);
// The URL with any user and password left out, for logs and the console.
std::string RedactedUrl(const std::string& url);

class TFormNatsPublisher : public Component {
 public:
  // day: yyyymmdd of the server's trading day.
  TFormNatsPublisher(boost::asio::io_context& io, TFormKeyDataMem& log, TNatsConfig config, std::string day);
  ~TFormNatsPublisher() override;

  void Start();
  // After a fan-out run: the broadcast has reached last_sent.
  void Broadcast(int32_t last_sent);
  // The open/high/low records the next frame after last_sent leads with.
  void Leading(int32_t last_sent, std::span<const uint8_t> records);

  int64_t Published() const { return published_; }
  int64_t Acknowledged() const { return acknowledged_; }  // records, whichever the message form
  size_t Pending() const { return in_flight_.size(); }
  int32_t AckedUpto() const { return acked_upto_; }
  const std::string& StateName() const;

  struct Bridge;
  struct SyncResult;

 private:
  static constexpr int kPublishSlice = 200;
  static constexpr size_t kSliceRecords = 20000;
  // Records in one batch message: 112 KB, well inside a server's 1 MB payload.
  static constexpr size_t kBatchRecords = 4096;
  static constexpr int kRetryLimitMs = 30000;
  enum class State { Idle, Syncing, WaitingForServer, Publishing, Retrying };
  struct Entry {
    int32_t seq;
    Tick2 record;
    int64_t synthetic = 0;  // the day's number of an open/high/low record; 0: a logged record
  };
  // A message awaiting its acknowledgement; its records are the next
  // `records` of unacked_.
  struct Sent {
    int32_t seq;  // its Tickora-SeqNo
    size_t records;
    bool acked = false;
  };

  void StartSync();
  void SyncDone(const SyncResult& r);
  void Capture(int32_t upto);
  // The open/high/low records a frame leads with, numbered, onto `to`.
  void TakeLeading(std::deque<Entry>& to, int32_t last_sent, std::span<const uint8_t> records);
  void Pump();
  void PostPump();
  size_t NextMessageRecords() const;
  bool PublishMessage(size_t records);
  void Acked(int32_t seq, bool ok, bool duplicate, const std::string& error);
  void TakeAcks();
  void Fail(const std::string& why);
  void Disconnected();
  void DropPendingList();
  void Reconnected(bool first);
  void Note(const std::string& line);
  void JoinWorker();
  void SampleHorizon();
  void ReportHealth(HealthSample& sample);

  boost::asio::io_context& io_;
  TFormKeyDataMem& log_;
  TNatsConfig config_;
  std::string day_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Bridge> bridge_;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
  bool async_used_ = false;  // js_ has had an asynchronous publish
  std::thread worker_;
  bool worker_busy_ = false;
  bool pump_posted_ = false;
  TTimer retry_timer_;

  State state_ = State::Idle;
  bool connected_ = false;
  std::deque<Entry> outbox_;
  std::deque<Sent> in_flight_;
  std::deque<Entry> unacked_;
  int32_t fan_out_upto_ = 0;
  int32_t captured_upto_ = -1;  // -1: the stream's place is not known yet
  std::deque<Entry> early_;      // open/high/low records taken before it was
  bool capture_behind_ = false;
  int32_t prev_seq_ = 0;        // the last SeqNo handed to the stream
  int32_t acked_upto_ = 0;
  uint64_t expected_stream_seq_ = 0;
  std::string subject_, msg_id_;
  std::vector<uint8_t> body_;
  std::string last_note_;
  std::string last_sync_line_;

  int64_t published_ = 0;
  int64_t messages_ = 0;
  int64_t acknowledged_ = 0;
  int64_t duplicates_ = 0;
  int64_t reconnects_ = 0;
  int64_t errors_ = 0;
  int64_t log_read_backs_ = 0;
  int32_t resumed_from_ = 0;
  int64_t synthetic_taken_ = 0;
  // Where this run's open/high/low numbers start: its start in ms x 1000, so
  // a restarted server's numbers lie above the last run's and its message
  // ids are never taken for theirs inside the stream's duplicate window.
  int64_t synthetic_base_ = 0;
  int64_t synthetic_missed_ = 0;
  NatsOutboxHorizon horizon_;
  HealthSourceHandle health_;
};
