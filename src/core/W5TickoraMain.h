#pragma once
// The root component: creates and wires every other one, runs the start-up
// sequence once, owns the fan-out and check timers, and ends or restarts
// the process.
#include <array>
#include <chrono>
#include <deque>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "console/Health.h"
#include "core/ExchangeChannel.h"
#include "core/FeedWatch.h"
#include "core/NatsPublisher.h"
#include "core/RequestRouter.h"
#include "core/SequencedStream.h"
#include "core/SessionCursors.h"
#include "core/ServerOptions.h"
#include "core/UpstreamLink.h"
#include "net/MsgHandler.h"
#include "net/MsgServer.h"
#include "net/OutputLimits.h"
#include "net/SocketConnection.h"
#include "net/UDPServer.h"
#include "net/UDPServerV2.h"
#include "net/TCPServer.h"
#include "store/CommonTablesCB.h"
#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "support/Component.h"
#include "support/Histogram.h"
#include "support/FileReader.h"
#include "support/Slot.h"
#include "support/Timer.h"

class TFormConvertT2toT13;
class TFormTick2Builder;
class TTickBatchOutput;

// "D W9Bcast1" .. "D W9Bcast4" for the prefix "D".
std::string UpstreamLinkConnectionName(const std::string& prefix, int k);

class TFormW5TickoraMain : public Component {
 public:
  // One session object per client slot of the client server.
  static constexpr int kSlots = TFormTCPServer::kSlots;
  static constexpr int kCheckIntervalMs = 5000;
  // With "FanOutTimedOnly" set, a pushed batch that leaves the log this far
  // ahead of the broadcast is sent at once; otherwise every stored batch is.
  static constexpr int32_t kImmediateFanOut = 300;
  // Stored batches whose broadcast is awaited, for the latency histogram.
  static constexpr size_t kLatencyWaitLimit = 100000;

  TFormW5TickoraMain(boost::asio::io_context& io, ServerOptions options);  // creation
  ~TFormW5TickoraMain() override;                                          // shut-down order

  // The first activation runs the start-up sequence; later ones do nothing.
  void FormActivate();
  void RunStartUp();
  void WireExchangeChannels();
  void TimerCheckTimer();
  void TimerTimer();

  // Client sessions and requests.
  void HandleProtocolMessage(int slot, const TReceivedMsg& message);
  // A replayed block: to the parser of its file kind (one slot per kind,
  // set where each parser is wired).
  void OnFileBlock(const std::string& source, int32_t number, TDateTime time, std::span<const uint8_t> data);
  TFormFileReader& FileReader() { return *file_reader_; }
  TFileBlockRoutes& FileRoutes() { return file_routes_; }
  TFormConvertT2toT13& ConvertT2toT13() { return *convert_t13_; }
  // A tick builder's batch: into the data log.
  void OnTickBatch(const std::string& name, const uint8_t* data, size_t length, int32_t batch);

  // Sequenced fan-out. After every stored batch (pushed, from a builder,
  // from the relay) one broadcast run is posted, at most one waiting; it
  // broadcasts until the stream is caught up. The timer serves the clients
  // behind and is the floor for the broadcast. In the timed-only mode a
  // batch from a client or the relay that leaves more than kImmediateFanOut
  // records waiting runs the broadcast at once (over_mark_now).
  void BatchStored(std::chrono::steady_clock::time_point arrival, bool over_mark_now);
  void PostFanOut();
  void BroadcastUntilCaughtUp();
  // Told after every fan-out run, with LastSent (the NATS publisher follows it).
  Slot<void(int32_t)> OnBroadcastRun;
  SequencedStream& Stream() { return *stream_; }
  // Upstream relay.
  void SetUpUpstreamLink(int k);
  void OnRelayMessage(const TReceivedMsg& message);
  void ConfigureLanLinks(const std::string& exchange_set);
  void ReceiveFromUpstream(int k);

  // Operator commands. Both end the process through OnTerminate after the
  // current handler returns.
  void Restart();
  void Exit();
  void FormCloseQuery();

  // Told when the process should end (the owner stops the loop, destroys
  // this component and, when restart was requested, starts the program again).
  Slot<void()> OnTerminate;

  bool RestartRequested() const { return restart_requested_; }
  // Why a listener the role needs could not start ("" when all are up);
  // the process then reports it and ends with a failure status.
  const std::string& StartFailure() const { return start_failure_; }
  bool ClientSlow(int slot) const { return slow_clients_.at(static_cast<size_t>(slot)); }
  TFormFeedWatch* FeedWatch() { return feed_watch_.get(); }
  const std::string& Version() const { return version_; }
  const std::string& SubscriptionKey() const { return subscription_key_; }
  const std::string& ExchangeSet() const { return exchange_set_; }
  const std::string& ClientServerName() const { return client_server_name_; }
  int ClientServerPort() const;
  int FanOutIntervalMs() const { return fan_out_timer_.Interval(); }
  bool FanOutTimerOn() const { return fan_out_timer_.Enabled(); }
  // When the next timed fan-out run is due.
  std::chrono::steady_clock::time_point FanOutDue() const { return fan_out_timer_.Expiry(); }
  bool FanOutTimedOnly() const { return fan_out_timed_only_; }
  const THistogram& BroadcastLatency() const { return broadcast_latency_; }
  bool FiveLevels() const { return five_levels_; }
  bool SinglePort() const { return single_port_; }
  bool UseNFCast() const { return use_nfcast_; }
  int32_t LastSent() const { return stream_->LastSent(); }
  // The port clients connect to (the one the system chose when asked for 0).
  int ClientServerBoundPort() const { return tcp_server_ ? tcp_server_->BoundPort() : 0; }

  // Exchange connections by name ("BSE", "NSE Cash", ...); nullptr before wiring.
  TFormSocketConnection* ExchangeConnection(const std::string& name);
  ::UpstreamLink& Upstream(int k) { return *upstream_links_.at(static_cast<size_t>(k - 1)); }
  TFormSocketConnection& UpstreamConnection(int k) { return Upstream(k).Connection(); }
  TFormMsgHandler& UpstreamHandler(int k) { return Upstream(k).Handler(); }
  const std::string& UpstreamLinkName(int k) const { return upstream_names_.at(static_cast<size_t>(k - 1)); }
  int32_t UpstreamSeq(int k) const { return upstream_links_.at(static_cast<size_t>(k - 1))->Seq(); }
  TFormSocketConnection* RelaySender(int i) { return relay_senders_.at(static_cast<size_t>(i)).get(); }
  static constexpr int kUpstreamLinks = 4;
  static constexpr int32_t kFirstUpstreamSource = 9001;
  static constexpr const char* kExchangeConnectionNames[7] = {"BSE", "NSE Cash", "NSE F&O", "NSE Cur Fut", "MCX",
                                                              "MCXSX", "NCDEX"};

  TFormTCPServer& TcpServer() { return *tcp_server_; }
  TFormMsgServer& MsgServer() { return *msg_server_; }
  TFormKeyDataMem& MemoryLog() { return *memory_log_; }
  TFormNatsPublisher* NatsPublisher() { return nats_publisher_.get(); }
  TFormKeyDataCBNew& TableLog() { return *table_log_; }
  TFormTick2Builder& TickRebuild() { return *tick_rebuild_; }
  // The exchange channels, one per row of ExchangeChannel::kTable; nullptr for none.
  ExchangeChannel* Channel(ExchangeChannel::Exchange exchange);
  // A block of the "NSE Cash" connection: to the cash parser, or with the
  // single-port switch on to both NSE parsers.
  void FeedNseCash(const std::string& source, int32_t source_no, TDateTime time, std::span<const uint8_t> block) {
    Channel(ExchangeChannel::Exchange::NseCash)->ConnectionBlocks()(source, source_no, time, block);
  }
  int32_t BroadcastCounter() const { return stream_->BroadcastCounter(); }
  TClientSession& Client(int slot) { return tcp_server_->Session(slot); }
  int32_t RequestsServed() const { return requests_served_; }
  // Served clients that are not up to date, including those not ready to send.
  int BehindCount() const;

 private:
  struct Step {
    const char* what;
    std::function<void()> run;  // empty: its component is not built yet
  };
  void RunSteps(const char* sequence, const std::vector<Step>& steps);
  void ApplyRole();
  void CreateRelaySenders();
  void CreateExchangeConnections();
  // One row per connected client for the console's clients table.
  std::vector<std::vector<std::string>> ClientRows() const;
  void SendToDownstream(std::span<const uint8_t> frame);
  void StartCommandLineReplay();
  void ApplyFiveLevels();
  void ApplySinglePort();
  void ApplyNFCast();
  void SetFeedSwitch(bool& value, const char* setting, bool on);
  void Terminate();
  void StartClientServer();
  void LoadSequenceState();
  void StartNatsPublisher();
  void NoteBroadcastLatency();
  void ConnectBatches(TTickBatchOutput& out);
  // A builder hands its batch on at the end of a block when it is old
  // enough; when the feed goes quiet (the end of a replay, a pause in the
  // market) the fan-out timer hands on what has waited long enough.
  void FlushOldBatches();
  bool Streamed(int slot) const;
  // Flags the clients that stopped draining; run once a second.
  void CheckSlowClients();
  void ReportHealth(HealthSample& sample) const;

  // The day's trades of a scrip, as the reply to the client in the slot.
  void SendScripTrades(int slot, int32_t scrip, SeqNo seq_no);
  void WireRequests();

  boost::asio::io_context& io_;
  ServerOptions options_;

  bool first_activation_pending_ = true;
  bool restart_requested_ = false;
  int start_day_ = 0;
  std::array<std::string, 4> upstream_names_{};
  std::string link_name_prefix_ = "D";
  std::string upstream_ports_to_try_;
  bool five_levels_ = false;
  bool single_port_ = false;
  bool use_nfcast_ = false;
  std::string subscription_key_ = "bcast.ticks.";
  std::string exchange_set_;
  bool udp_sending_ = false;
  int32_t requests_served_ = 0;
  double response_bytes_ = 0;

  std::string client_server_name_;
  std::string slot_count_text_ = std::to_string(kSlots);
  std::string version_;
  std::string instance_;
  double total_mb_ = 0;
  int max_users_ = 0;
  bool terminating_ = false;

  bool fan_out_timed_only_ = false;  // "FanOutTimedOnly": broadcasts only from the timer (and big pushes)
  bool fan_out_posted_ = false;
  struct WaitingBatch {
    int32_t last_seq;
    std::chrono::steady_clock::time_point arrival;
  };
  std::deque<WaitingBatch> waiting_batches_;
  THistogram broadcast_latency_;  // a batch's arrival to the last send of the broadcast that carried it
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  TTimer fan_out_timer_;
  TTimer check_timer_;
  TTimer slow_timer_;
  std::string start_failure_;
  std::array<bool, kSlots + 1> slow_clients_{};
  uint64_t slow_client_events_ = 0;
  // The fan-out this far behind the data log is a health reason.
  static constexpr int32_t kLogBehindLimit = 20000;
  int min_free_mb_ = 1024;  // "HealthMinFreeMB": less free space under the data root is a health reason
  HealthSourceHandle health_;

  // Components that live for the whole process.
  std::unique_ptr<TFormTCPServer> tcp_server_;
  std::unique_ptr<TFormMsgServer> msg_server_;
  std::unique_ptr<TFormKeyDataMem> memory_log_;
  std::unique_ptr<TFormKeyDataCBNew> table_log_;
  std::unique_ptr<TFormTick2Builder> tick_rebuild_;
  std::unique_ptr<TFormCommonTables> common_tables_;
  // In the table's order; destroyed in reverse, as a channel may use an earlier one's tables.
  std::vector<std::unique_ptr<ExchangeChannel>> channels_;
  std::array<std::unique_ptr<::UpstreamLink>, kUpstreamLinks> upstream_links_;
  TickStream relay_records_;  // an upstream frame without the upstream's own open/high/low
  std::array<std::unique_ptr<TFormSocketConnection>, 2> relay_senders_;
  std::vector<std::unique_ptr<TFormSocketConnection>> exchange_connections_;
  std::unique_ptr<TFormFeedWatch> feed_watch_;
  std::unique_ptr<TFormUDPServer> udp_server_;
  std::unique_ptr<TFormUDPServerV2> udp_server_v2_;
  std::unique_ptr<TFormFileReader> file_reader_;
  TFileBlockRoutes file_routes_;
  std::unique_ptr<TFormConvertT2toT13> convert_t13_;
  std::unique_ptr<TFormNatsPublisher> nats_publisher_;
  std::vector<TTickBatchOutput*> batch_outputs_;  // every builder's, owned by the builders
  std::unique_ptr<TSessionCursors> cursors_;
  std::unique_ptr<TRequestRouter> router_;
  std::unique_ptr<SequencedStream> stream_;
};
