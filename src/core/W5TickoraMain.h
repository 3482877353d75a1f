#pragma once
// The root component: creates and wires every other one, runs the start-up
// sequence once, and ends or restarts the process. What happens to a record
// lives in the units it wires: Ingest stores, FanOutScheduler decides when
// the SequencedStream runs, ExchangeFeeds and UpstreamRelay bring records in.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/DownstreamCopies.h"
#include "core/ExchangeFeeds.h"
#include "core/FanOutScheduler.h"
#include "core/Ingest.h"
#include "core/NatsPublisher.h"
#include "core/ClientWatch.h"
#include "core/RequestRouter.h"
#include "core/SessionCursors.h"
#include "core/SequencedStream.h"
#include "core/ServerHealth.h"
#include "core/ServerOptions.h"
#include "core/UpstreamRelay.h"
#include "net/MsgServer.h"
#include "net/TCPServer.h"
#include "store/CommonTablesCB.h"
#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "support/Component.h"
#include "support/FileReader.h"
#include "support/Slot.h"
#include "support/Timer.h"

class TFormConvertT2toT13;
class TFormTick2Builder;

class TFormW5TickoraMain : public Component {
 public:
  static constexpr int kSlots = TFormTCPServer::kSlots;
  static constexpr int kCheckIntervalMs = 5000;

  TFormW5TickoraMain(boost::asio::io_context& io, ServerOptions options);  // creation
  ~TFormW5TickoraMain() override;                                          // shut-down order

  // The first activation runs the start-up sequence; later ones do nothing.
  void FormActivate();
  // Operator commands. Both end the process through OnTerminate after the
  // current handler returns.
  void Restart();
  void Exit();
  // Told when the process should end (the owner stops the loop, destroys
  // this component and, when restart was requested, starts the program again).
  Slot<void()> OnTerminate;

  bool RestartRequested() const { return restart_requested_; }
  // Why a listener the role needs could not start ("" when all are up);
  // the process then reports it and ends with a failure status.
  const std::string& StartFailure() const { return start_failure_; }
  const std::string& Version() const { return version_; }

  // The units, for the console, tests and benches.
  ::Ingest& Ingest() { return *ingest_; }
  FanOutScheduler& FanOut() { return *fan_out_; }
  SequencedStream& Stream() { return *stream_; }
  ExchangeFeeds& Feeds() { return *feeds_; }
  UpstreamRelay& Relay() { return *relay_; }
  DownstreamCopies& Downstream() { return *downstream_; }
  TFormTCPServer& TcpServer() { return *tcp_server_; }
  TFormMsgServer& MsgServer() { return *msg_server_; }
  TFormKeyDataMem& MemoryLog() { return *memory_log_; }
  TFormKeyDataCBNew& TableLog() { return *table_log_; }
  TFormTick2Builder& TickRebuild() { return *tick_rebuild_; }
  TFormFileReader& FileReader() { return *file_reader_; }
  TFileBlockRoutes& FileRoutes() { return file_routes_; }
  TFormConvertT2toT13& ConvertT2toT13() { return *convert_t13_; }
  TFormNatsPublisher* NatsPublisher() { return nats_publisher_.get(); }

  TRequestRouter& Router() { return *router_; }
  ClientWatch& Clients() { return *client_watch_; }

 private:
  struct Step {
    const char* what;
    std::function<void()> run;  // empty: its component is not built yet
  };
  void RunSteps(const char* sequence, const std::vector<Step>& steps);
  void RunStartUp();
  void WireExchangeChannels();
  void DeclareSurface();
  void ApplyRole();
  void StartClientServer();
  void LoadSequenceState();
  void StartNatsPublisher();
  void ApplyFiveLevels();
  void SetFeedSwitch(bool& value, const char* setting, bool on);
  void TimerCheckTimer();
  void WireRequests();
  // The day's trades of a scrip, as the reply to the client in the slot.
  void SendScripTrades(int slot, int32_t scrip, SeqNo seq_no);
  void Terminate();

  boost::asio::io_context& io_;
  ServerOptions options_;
  const RoleProfile& profile_;
  bool first_activation_pending_ = true;
  bool restart_requested_ = false;
  bool terminating_ = false;
  int start_day_ = 0;
  bool five_levels_ = false;
  bool single_port_ = false;
  bool use_nfcast_ = false;
  std::string exchange_set_;  // the exchange server's feeds; none in a relay
  std::string slot_count_text_ = std::to_string(kSlots);
  std::string version_;
  std::string instance_;
  std::string start_failure_;
  double total_mb_ = 0;
  int max_users_ = 0;
  TTimer check_timer_;

  // Components and units that live for the whole process.
  std::unique_ptr<TFormTCPServer> tcp_server_;
  std::unique_ptr<TFormMsgServer> msg_server_;
  std::unique_ptr<TSessionCursors> cursors_;
  std::unique_ptr<TRequestRouter> router_;
  std::unique_ptr<TFormKeyDataMem> memory_log_;
  std::unique_ptr<TFormKeyDataCBNew> table_log_;
  std::unique_ptr<TFormTick2Builder> tick_rebuild_;
  std::unique_ptr<TFormFileReader> file_reader_;
  TFileBlockRoutes file_routes_;
  std::unique_ptr<TFormConvertT2toT13> convert_t13_;
  std::unique_ptr<SequencedStream> stream_;
  std::unique_ptr<FanOutScheduler> fan_out_;
  std::unique_ptr<::Ingest> ingest_;
  std::unique_ptr<UpstreamRelay> relay_;
  std::unique_ptr<DownstreamCopies> downstream_;
  std::unique_ptr<TFormCommonTables> common_tables_;
  std::unique_ptr<ExchangeFeeds> feeds_;
  std::unique_ptr<TFormNatsPublisher> nats_publisher_;
  std::unique_ptr<ServerHealth> health_;
  std::unique_ptr<ClientWatch> client_watch_;
  int32_t requests_served_ = 0;
  double response_bytes_ = 0;
};
