/*
 * Builds every unit of the server in a fixed order, connects their callbacks, and carries the
 * process from its first activation to its end. Records enter through one Ingest, from client
 * pushes, exchange feeds and the upstream relay. The FanOutScheduler decides when the
 * SequencedStream runs, and it gives the feeds a flush hook before each timed run. FormActivate
 * runs the start-up and channel-wiring sequences once, as lists of named steps whose failures are
 * logged while the later steps still run. Restart and Exit go through Terminate, which stops the
 * timers and posts OnTerminate to the loop; the destructor clears callbacks before it destroys
 * their targets.
 */
#include "core/W5TickoraMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>

#include <fmt/printf.h>

#include "core/CommandLineReplay.h"
#include "core/DataPacket.h"
#include "support/Clock.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/ConvertT2toT13.h"
#include "ticks/Tick2Builder.h"

#ifndef TICKORA_VERSION
// A build that does not define the macro gets an empty version, so the title then begins with a
// space before the executable path.
#define TICKORA_VERSION ""
#endif

namespace {

// Returns 16 lowercase hex digits made from 8 bytes of /dev/urandom; the value 0x1a, for example,
// prints as 000000000000001a. If the device cannot be opened or the read fails, v stays 0 and
// falls back to the Unix time in milliseconds XORed with the process id.
std::string RandomInstanceId() {
  uint64_t v = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A partial read is treated as a failure, so bytes that were read and bytes that were not are
    // never mixed.
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = 0;
    ::close(fd);
  }
  if (v == 0) v = static_cast<uint64_t>(SystemClock().UnixMs()) ^ static_cast<uint64_t>(::getpid());
  return fmt::sprintf("%016llx", static_cast<unsigned long long>(v));
}

}  // namespace

// profile_ is a reference taken from options_.role, which works because options_ is declared
// before profile_. The check timer gets its 5000 ms interval here, but it fires only after the
// start-up "timers" step enables it.
TFormW5TickoraMain::TFormW5TickoraMain(boost::asio::io_context& io, ServerOptions options)
    : Component("Main", "Tickora"), io_(io), options_(std::move(options)),
      profile_(ProfileOf(options_.role)), check_timer_(io, kCheckIntervalMs) {
  SetMetricRole("fanout");
  // Creation, in order: the console lists the components as they are made.
  start_day_ = SystemClock().Today();
  // Each make_unique below takes references to units made above it, so moving a line ahead of what
  // it uses would dereference a null pointer.
  tcp_server_ = std::make_unique<TFormTCPServer>(io_);
  msg_server_ = std::make_unique<TFormMsgServer>();
  cursors_ = std::make_unique<TSessionCursors>(*tcp_server_, *msg_server_);
  router_ = std::make_unique<TRequestRouter>(*tcp_server_, *msg_server_);
  memory_log_ = std::make_unique<TFormKeyDataMem>();
  table_log_ = std::make_unique<TFormKeyDataCBNew>(*memory_log_);
  tick_rebuild_ = std::make_unique<TFormTick2Builder>(io_);
  file_reader_ = std::make_unique<TFormFileReader>(io_);
  convert_t13_ = std::make_unique<TFormConvertT2toT13>(io_);
  stream_ = std::make_unique<SequencedStream>(*memory_log_, *cursors_);
  // When the stream calls take_leading, the tick rebuild appends its records to out. Only the
  // bytes past the size on entry go to the publisher, tagged with the stream's last sent sequence
  // number. For example, if out holds 100 bytes on entry and 140 afterwards, the publisher gets
  // the 40-byte tail. With no publisher configured, the records are still appended.
  stream_->take_leading = [this](TickStream& out) {
    const size_t from = out.size();
    tick_rebuild_->TakeOpenHighLow(out);
    if (nats_publisher_ && out.size() > from)
      nats_publisher_->Leading(stream_->LastSent(), std::span<const uint8_t>(out).subspan(from));
  };
  fan_out_ = std::make_unique<FanOutScheduler>(io_, *stream_, *memory_log_, Log());
  // The relay, the exchange feeds and client pushes all hand their records to this one Ingest,
  // which was given the table log, the tick rebuild and the fan-out.
  ingest_ = std::make_unique<::Ingest>(*table_log_, *tick_rebuild_, *fan_out_);
  relay_ = std::make_unique<UpstreamRelay>(io_, *ingest_, Log());
  // ApplyRole touches only units made above this point, and it fills exchange_set_ before the
  // feeds' connections are created from it during activation.
  ApplyRole();
  // UDP copies go out only when the options ask for UDP sending and the role is Exchange.
  downstream_ = std::make_unique<DownstreamCopies>(io_, options_.udp_sending && options_.role == ServerRole::Exchange);
  cursors_->OnDownstream.Set(downstream_.get(), &DownstreamCopies::Send);
  common_tables_ = std::make_unique<TFormCommonTables>();
  feeds_ = std::make_unique<ExchangeFeeds>(io_, *ingest_, *tick_rebuild_, file_routes_, Log());
  // Before each timed run, the fan-out calls the feeds' FlushOldBatches.
  fan_out_->BeforeTimedRun.Set(feeds_.get(), &ExchangeFeeds::FlushOldBatches);
  // Where the operator finds them: the main window's menus.
  memory_log_->SetMenu("Processing", "Real-time Data ( Mem)");
  tick_rebuild_->SetMenu("Processing", "Tick2 Builder");
  table_log_->SetMenu("Sending", "Real-time Data ( CB )");
  common_tables_->SetMenu("Software", "Common Tables");
  version_ = TICKORA_VERSION;
  SetHealthVersion(version_);
  // A new instance id is drawn for each construction, so a restarted process shows a different
  // value in the Instance field.
  instance_ = RandomInstanceId();
  SetTitle(version_ + " " + ExecutablePath());
  Log().AddStamped(ExecutablePath());
  Log().AddStamped("Version " + version_);
  // The last part returns an empty string while the client port listens. Otherwise it returns a
  // reason, for example "client port 7000 not listening (TCP server stopped)" when the start never
  // recorded a failure.
  health_ = std::make_unique<ServerHealth>(ServerHealth::Parts{
      *fan_out_, *stream_, *memory_log_, *table_log_, *common_tables_, [this] {
        if (tcp_server_->Listening()) return std::string();
        return fmt::sprintf("client port %d not listening (%s)", tcp_server_->Port(),
                            start_failure_.empty() ? "TCP server stopped" : start_failure_);
      }});
  client_watch_ = std::make_unique<ClientWatch>(io_, *tcp_server_, *stream_, Log());
  check_timer_.OnTimer.Set(this, &TFormW5TickoraMain::TimerCheckTimer);
  // This must come after fan_out_, relay_ and client_watch_ exist, because it calls into them
  // directly and not only through lambdas.
  DeclareSurface();
}

// Most entries read live values through lambdas. TotalMB and MaxUsers are instead given the
// members total_mb_ and max_users_, which only TimerCheckTimer updates, once per check.
void TFormW5TickoraMain::DeclareSurface() {
  // Each feed switch writes its state to a named setting through SetFeedSwitch;
  // WireExchangeChannels and FormActivate read these settings back at the next start.
  AddSwitch("Send 5 Bid/Offers ?", [this] { return five_levels_; },
            [this](bool on) { SetFeedSwitch(five_levels_, "q8nnfParser5BO", on); ApplyFiveLevels(); });
  AddSwitch("Cash + FO on Single Port ?", [this] { return single_port_; },
            [this](bool on) { SetFeedSwitch(single_port_, "ParserSinglePort", on); feeds_->SetSinglePort(on); });
  AddSwitch("BSE - use NFCast ?", [this] { return use_nfcast_; },
            [this](bool on) { SetFeedSwitch(use_nfcast_, "W5TickoraFCast", on); feeds_->SetNFCast(on); });
  AddField("Role", [this] { return std::string(ServerRoleName(options_.role)); });
  AddField("Exchanges", [this] { return exchange_set_; });
  AddField("Subscription key", [this] { return stream_->Key(); });
  // Shows the bound port while the server is listening, and the configured port otherwise.
  AddField("Client server", [this] {
    return fmt::sprintf("%s port %d", profile_.client_server,
                        tcp_server_->Listening() ? tcp_server_->BoundPort() : tcp_server_->Port());
  });
  AddField("Slots", [this] { return slot_count_text_; });
  AddField("TotalMB", [this] { return fmt::sprintf("%.1f MB", total_mb_); });
  AddField("Instance", [this] { return instance_; });
  // 1048576 is 2^20, so 3145728 response bytes show as "3.0 MB".
  AddField("RespMB", [this] { return fmt::sprintf("%.1f MB", response_bytes_ / 1048576.0); });
  AddCounter("SeqNo", [this] { return static_cast<double>(stream_->LastSent()); }, Metric::Level("sequence"));
  AddCounter("BUsers", [this] { return static_cast<double>(stream_->BroadcastUsers()); },
             Metric::Level("clients_streaming"));
  AddCounter("CUsers", [this] { return static_cast<double>(stream_->BehindUsers()); },
             Metric::Level("clients_catching_up"));
  AddCounter("Behind", [this] { return static_cast<double>(client_watch_->BehindCount()); },
             Metric::Level("clients_behind"));
  AddCounter("TotalMB", total_mb_, Metric::Total("sent_bytes_total", 1048576));
  AddCounter("MaxUsers", max_users_, Metric::Level("slots_in_use"));
  AddCounter("Requests", requests_served_, CounterKind::Total);
  AddCounter("RespMB", [this] { return response_bytes_ / 1048576.0; }, Metric::Total("response_bytes_total", 1048576));
  AddCounter("Broadcasts", [this] { return static_cast<double>(stream_->Broadcasts()); }, CounterKind::Total);
  // The choice is stored as FanOutTimedOnly, which LoadSequenceState reads back at the next start.
  AddSwitch("Fan-out timed only ?", [this] { return fan_out_->TimedOnly(); }, [this](bool on) {
    fan_out_->SetTimedOnly(on);
    WriteSettingInteger("FanOutTimedOnly", on ? 1 : 0);
  });
  AddHistogram("Broadcast latency", fan_out_->Latency());
  relay_->DeclareSurface(*this, options_.role);
  client_watch_->DeclareSurface(*this);
  // The fan-out's state stays in sight while it is stopped: new subscribers get nothing then.
  AddField("Fan-out timer", [this] { return std::string(fan_out_->TimerOn() ? "running" : "stopped"); });
  // Despite its name, the command toggles: it stops a running timer and starts a stopped one. The
  // confirmation text is chosen from the timer's state at the moment of asking.
  AddCommand(
      "Stop Timer",
      [this] {
        fan_out_->SetTimerOn(!fan_out_->TimerOn());
        Log().AddStamped(fan_out_->TimerOn() ? "Fan-out timer started" : "Fan-out timer stopped");
      },
      [this] {
        return std::string(fan_out_->TimerOn()
                               ? "Stop the fan-out timer? Clients behind and new subscribers get nothing until it is started again."
                               : "Start the fan-out timer again?");
      });
  AddCommand("Restart", [this] { Restart(); },
             [] { return std::string("Restart the server? Every client is disconnected and reconnects."); });
  AddCommand("Exit", [this] { Exit(); },
             [] { return std::string("Exit the server? Every client is disconnected and the feeds stop."); });
}

// For the Exchange role, the exchange list is normalised into exchange_set_ unless the server is
// relay only, and the memory log keeps everything. A relay-only exchange server shows "ISP"
// instead of the slot count, and its tick rebuild makes no records. Every role gives the same
// subscription key to both the stream and the router.
void TFormW5TickoraMain::ApplyRole() {
  // Only the exchange server takes exchange feeds, and UDP copies.
  const bool exchange = options_.role == ServerRole::Exchange;
  if (exchange && !options_.relay_only) NormaliseExchangeSet(options_.exchanges, exchange_set_);
  if (exchange) memory_log_->EnableKeepAll(true);
  if (exchange && options_.relay_only) {
    slot_count_text_ = "ISP";
    tick_rebuild_->make_records = false;
  }
  const bool udp_sending = exchange && options_.udp_sending;
  fan_out_->SetUdpSending(udp_sending);
  stream_->SetKey(profile_.key);
  router_->SetSubscriptionKey(profile_.key);
  stream_->udp_sending = udp_sending;
}

// The fan-out stops first, so no run starts while the parts it uses go away.
TFormW5TickoraMain::~TFormW5TickoraMain() {
  // Shut-down, in order.
  fan_out_->Stop();
  check_timer_.SetEnabled(false);
  client_watch_.reset();
  health_.reset();
  feeds_->Unplug();  // no block reaches a parser while components are torn down
  // The broadcast hook points at the publisher, so it is cleared before the publisher is
  // destroyed.
  fan_out_->OnBroadcastRun.Clear();
  nats_publisher_.reset();
  file_reader_->Stop();
  // The block callback calls file_routes_.Route, so it is cleared before the routes are.
  file_reader_->OnBlock.Clear();
  file_routes_.Clear();
  tcp_server_.reset();  // closes every client connection
  msg_server_.reset();
  downstream_.reset();
  relay_.reset();
  file_reader_.reset();
  convert_t13_.reset();
  feeds_.reset();
  common_tables_.reset();
  tick_rebuild_.reset();
  table_log_.reset();  // writes the log's switches
  memory_log_.reset();
}

// Runs the steps in order, numbering them from 1. An empty run is logged as skipped. A
// std::exception from a step is logged with its number and name, for example "RunStartUp 3
// (message queue: ...) failed: ...", and the next step still runs. Exceptions not derived from
// std::exception propagate to the caller.
void TFormW5TickoraMain::RunSteps(const char* sequence, const std::vector<Step>& steps) {
  int n = 0;
  for (const auto& step : steps) {
    ++n;
    if (!step.run) {
      Log().AddStamped(fmt::sprintf("%s %d skipped: %s", sequence, n, step.what));
      continue;
    }
    try {
      step.run();
    } catch (const std::exception& e) {
      Log().AddStamped(fmt::sprintf("%s %d (%s) failed: %s", sequence, n, step.what, e.what()));
    }
  }
}

// The flag is cleared before the sequences run, so a re-entrant activation does nothing. The
// NFCast setting is applied only after WireExchangeChannels has created the connections and
// parsers. Health reporting is switched on last.
void TFormW5TickoraMain::FormActivate() {
  if (!first_activation_pending_) return;
  first_activation_pending_ = false;
  RunStartUp();
  WireExchangeChannels();
  use_nfcast_ = ReadSettingInteger("W5TickoraFCast", 0) != 0;
  feeds_->SetNFCast(use_nfcast_);
  StartCommandLineReplay(io_, *file_reader_, options_, [this] { return table_log_->TicksIn(); });
  health_->SetReporting(true);
  Log().AddStamped("Started as " + std::string(ServerRoleName(options_.role)) + " server, key " + stream_->Key() +
                   (exchange_set_.empty() ? "" : ", exchanges " + exchange_set_));
}

// The order matters. The client server starts only after its message callbacks and the router are
// wired. The sequence state is loaded before the publisher starts. The timers come last, so the
// fan-out runs only once everything before it is in place.
void TFormW5TickoraMain::RunStartUp() {
  RunSteps("RunStartUp",
           {
               {"log directory", [] { CheckOrMakeFullPath("\\zelvane\\database\\logs\\"); }},
               {"client server: marker mode and callbacks",
                [this] {
                  tcp_server_->SetMarkerMode(true);
                  tcp_server_->OnData.Set(msg_server_.get(), &TFormMsgServer::ReceiveData);
                }},
               {"message queue: frame readers and callbacks",
                [this] {
                  msg_server_->ConfigureReaders(true);
                  tcp_server_->SetTitle("Client Connections");
                  msg_server_->SetTitle("Client Messages");
                  msg_server_->OnSend.Set(tcp_server_.get(), &TFormTCPServer::SendFrame);
                  WireRequests();
                  // The router becomes the message handler only after WireRequests has given it
                  // its callbacks.
                  msg_server_->OnMessage.Set(router_.get(), &TRequestRouter::Handle);
                  StartClientServer();
                }},
               {"tick rebuild start", [this] { tick_rebuild_->Start(); }},
               {"sequence state", [this] { LoadSequenceState(); }},
               {"NATS publisher", [this] { StartNatsPublisher(); }},
               {"common tables",
                [this] {
                  common_tables_->SetRoot("\\zelvane\\");
                  common_tables_->OpenTables();
                }},
               {"feed-file reader block callback",
                [this] {
                  // Blocks read from files go to file_routes_, the same table the feeds were given
                  // in the constructor.
                  file_reader_->OnBlock.Set([this](const std::string& source, int32_t number, TDateTime time,
                                                   std::span<const uint8_t> data) {
                    file_routes_.Route(source, number, time, data);
                  });
                }},
               {"risk database updater (not part of this system)", {}},
               {"upstream links", [this] { relay_->Start(options_.role, options_.exchanges); }},
               {"timers",
                [this] {
                  fan_out_->SetTimerOn(true);
                  check_timer_.SetEnabled(true);
                  client_watch_->Start();
                }},
           });
}

void TFormW5TickoraMain::WireExchangeChannels() {
  std::vector<Step> steps = {
      {"data directories",
       [] {
         CheckOrMakeFullPath("\\zelvane\\masters\\");
         CheckOrMakeFullPath("\\zelvane\\tickora\\");
         CheckOrMakeFullPath("\\zelvane\\intra\\");
       }},
      {"relay senders", [this] { downstream_->CreateSenders(); }},
      {"exchange connections", [this] { feeds_->CreateConnections(exchange_set_); }},
      {"NSE and NCDEX parsers", [this] { feeds_->CreateParsers(); }},
  };
  // Each channel's step comes after the parsers are made, in the table's order.
  for (const auto& step : feeds_->ChannelSteps())
    steps.push_back({step.what, [this, c = step.channel] { feeds_->Wire(*c); }});
  // These settings are read after the channel steps, so ApplyFiveLevels and SetSinglePort reach
  // channels that already exist.
  steps.push_back({"five-level switch", [this] {
                     five_levels_ = ReadSettingInteger("q8nnfParser5BO", 0) != 0;
                     ApplyFiveLevels();
                   }});
  steps.push_back({"single-port switch", [this] {
                     single_port_ = ReadSettingInteger("ParserSinglePort", 0) != 0;
                     feeds_->SetSinglePort(single_port_);
                   }});
  steps.push_back({"client statistics file", [this] {
                     TFrameDumpFile& stats = tcp_server_->StatsFile();
                     stats.directory = "\\zelvane\\Tickora\\Logs";
                     stats.file_name = ".csv";
                     stats.date_pattern = "yymmdd.hhnn";
                     // The file is opened before save is set.
                     stats.Open(true);
                     stats.save = true;
                   }});
  RunSteps("WireExchangeChannels", steps);
}

void TFormW5TickoraMain::WireRequests() {
  // Pushed records enter Ingest marked as Client; the sender name and the third argument are
  // ignored.
  router_->OnPushedTicks.Set([this](const std::string&, std::span<const uint8_t> records, auto) {
    ingest_->Take(IngestSource::Client, records);
  });
  router_->OnSubscribe.Set(
      [this](int slot, SeqNo from) { stream_->Subscribe(slot, from, table_log_->RecordCount() == 0); });
  router_->OnDepthScrips.Set([this](const std::vector<int32_t>& scrips) { return memory_log_->AddDepthScrips(scrips); });
  router_->OnSelected.Set(
      [this](int slot, const std::vector<int32_t>& added, SeqNo seq_no) { stream_->SendSnapshot(slot, added, seq_no); });
  router_->OnTradesRequest.Set(this, &TFormW5TickoraMain::SendScripTrades);
  router_->OnClientInfo.Set([this](const std::string& text) { Log().AddStamped(text); });
}

// Looks up the client's session, then reads the scrip's trades into the packet body. When no
// records are found, it returns without a reply and without counting anything. The byte count is
// taken before Finish, so RespMB counts the uncompressed body. The reply name carries the scrip:
// scrip 22, for example, is answered as "ticks.reply.scrip.trades.22", flagged LZO when Finish
// compressed it.
void TFormW5TickoraMain::SendScripTrades(int slot, int32_t scrip, SeqNo seq_no) {
  TClientSession& client = tcp_server_->Session(slot);
  tick_rebuild_->Log().AddStamped(fmt::sprintf("scripno %d  %s", scrip, client.record.remote_ip));
  TDataPacket packet;
  packet.coding = 'L';
  packet.Reset();
  const int records = tick_rebuild_->Trades().ReadTradesForScrip(scrip, packet.body);
  if (records <= 0) return;
  const size_t bytes = packet.body.size();
  tick_rebuild_->Log().AddStamped(fmt::sprintf("records %d size %d", records, bytes));
  ++requests_served_;
  response_bytes_ += static_cast<double>(bytes);
  packet.Finish();
  msg_server_->SendStream(client, packet.compressed ? kFormatLzo : kFormatRaw, seq_no, packet.body,
                          fmt::sprintf("ticks.reply.scrip.trades.%d", scrip));
}

// A port from the command line is set after any port the profile fixes, so it is the last one
// applied. On failure, the reason is kept in start_failure_ for the health check and StartFailure.
// On success, the port is printed and flushed so a reader of stdout sees it at once.
void TFormW5TickoraMain::StartClientServer() {
  // The role names the server and fixes its port; it listens at once.
  tcp_server_->SetServerName(profile_.client_server, profile_.client_port);
  if (!profile_.port_from_setting) {
    tcp_server_->SetPort(profile_.client_port);
    tcp_server_->SetPortFixed(true);
  }
  if (options_.client_port_given) tcp_server_->SetPort(options_.client_port);
  if (!options_.bind_address.empty()) tcp_server_->SetBindAddress(options_.bind_address);
  if (!tcp_server_->Start()) {
    start_failure_ = fmt::sprintf("client server %s %s", profile_.client_server, tcp_server_->StartError());
    Log().AddStamped(start_failure_);
    return;
  }
  std::printf("clients: port %d\n", tcp_server_->BoundPort());
  std::fflush(stdout);
}

// The switches and the memory log are loaded before the resume point is chosen. With an empty
// table log, the stream resumes at the memory log's last number. Otherwise it resumes at the
// smaller of that number and the saved one. For example, saved 5000 with memory 4800 gives 4800,
// and saved 4000 with memory 4800 gives 4000.
void TFormW5TickoraMain::LoadSequenceState() {
  table_log_->ReadSwitches();
  memory_log_->Load();
  fan_out_->SetTimedOnly(ReadSettingInteger("FanOutTimedOnly", 0) != 0);
  health_->SetMinFreeMB(ReadSettingInteger("HealthMinFreeMB", 1024));
  const int32_t saved = ReadSettingInteger("CSeqNo.", 0);
  if (table_log_->RecordCount() == 0) stream_->SetLastSent(memory_log_->LastSeqNo());
  else stream_->SetLastSent(std::min(saved, memory_log_->LastSeqNo()));
}

// Without a URL, no publisher is made. take_leading then skips publishing, and the broadcast hook
// stays unset. The publisher is given today's date as yyyymmdd.
void TFormW5TickoraMain::StartNatsPublisher() {
  TNatsConfig config = ReadNatsConfig(options_.nats_url);
  if (config.url.empty()) return;
  nats_publisher_ = std::make_unique<TFormNatsPublisher>(io_, *memory_log_, std::move(config),
                                                         FormatDateTime("yyyymmdd", Now()));
  fan_out_->OnBroadcastRun.Set(nats_publisher_.get(), &TFormNatsPublisher::Broadcast);
  nats_publisher_->Start();
}

void TFormW5TickoraMain::SetFeedSwitch(bool& value, const char* setting, bool on) {
  value = on;
  WriteSettingInteger(setting, on ? 1 : 0);
}

void TFormW5TickoraMain::ApplyFiveLevels() {
  memory_log_->SetFiveLevels(five_levels_);
  stream_->five_levels = five_levels_;
  feeds_->SetFiveLevels(five_levels_);
  // With five levels on, the fan-out frame is too wide for the UDP copies.
  if (five_levels_ && stream_->udp_sending) Log().AddStamped("UDP senders disabled while five levels are sent");
}

void TFormW5TickoraMain::TimerCheckTimer() {
  // start_day_ is set at construction, so a process started before midnight restarts at its first
  // check after midnight, at most 5 s later.
  if (SystemClock().Today() > start_day_) {
    Log().AddStamped("New day: restarting");
    Restart();
    return;
  }
  total_mb_ = tcp_server_->TotalBytesSent() / 1048576.0;
  max_users_ = tcp_server_->MUsers();
}

// The flag is read by the owner through RestartRequested after OnTerminate, to decide whether to
// start the program again.
void TFormW5TickoraMain::Restart() {
  restart_requested_ = true;
  Terminate();
}

void TFormW5TickoraMain::Exit() { Terminate(); }

void TFormW5TickoraMain::Terminate() {
  // A second call, such as Exit after Restart, does nothing, so OnTerminate is posted only once.
  if (terminating_) return;
  terminating_ = true;
  health_->SetReporting(false);
  fan_out_->Stop();
  check_timer_.SetEnabled(false);
  client_watch_->Stop();
  // Ended from the loop, after the handler that asked has returned.
  boost::asio::post(io_, [this] { OnTerminate(); });
}
