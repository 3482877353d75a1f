#include "core/W5TickoraMain.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/printf.h>

#include "core/DataPacket.h"
#include "support/Clock.h"
#include "ticks/TickBatchOutput.h"
#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"
#include "ticks/ConvertT2toT13.h"
#include "ticks/Tick2Builder.h"

#ifndef TICKORA_VERSION
#define TICKORA_VERSION ""
#endif

namespace {

std::string RandomInstanceId() {
  uint64_t v = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = 0;
    ::close(fd);
  }
  if (v == 0) v = static_cast<uint64_t>(SystemClock().UnixMs()) ^ static_cast<uint64_t>(::getpid());
  return fmt::sprintf("%016llx", static_cast<unsigned long long>(v));
}

// Every caption the LAN relay gives an upstream link's command.
std::string LiveDataCaption(const std::string& link_name) { return link_name.empty() ? "" : "Live Data " + link_name; }

// Linux has no drive letters; the system's usual drive stands in so the
// server keeps the setting names operators know ("TickoraCServerPort").
constexpr char kDriveLetter = 'C';

}  // namespace

TFormW5TickoraMain::TFormW5TickoraMain(boost::asio::io_context& io, ServerOptions options)
    : Component("Main", "Tickora"), io_(io), options_(std::move(options)), fan_out_timer_(io, 200),
      check_timer_(io, kCheckIntervalMs), slow_timer_(io, 1000) {
  // Creation, in order.
  restart_requested_ = false;
  start_day_ = SystemClock().Today();
  tcp_server_ = std::make_unique<TFormTCPServer>(io_);
  msg_server_ = std::make_unique<TFormMsgServer>();
  cursors_ = std::make_unique<TSessionCursors>(*tcp_server_, *msg_server_);
  cursors_->OnDownstream.Set(this, &TFormW5TickoraMain::SendToDownstream);
  router_ = std::make_unique<TRequestRouter>(*tcp_server_, *msg_server_);
  memory_log_ = std::make_unique<TFormKeyDataMem>();
  table_log_ = std::make_unique<TFormKeyDataCBNew>(*memory_log_);
  tick_rebuild_ = std::make_unique<TFormTick2Builder>(io_);
  file_reader_ = std::make_unique<TFormFileReader>(io_);
  convert_t13_ = std::make_unique<TFormConvertT2toT13>(io_);
  stream_ = std::make_unique<SequencedStream>(*memory_log_, *cursors_);
  stream_->take_leading = [this](TickStream& out) {
    const size_t from = out.size();
    tick_rebuild_->TakeOpenHighLow(out);
    if (nats_publisher_ && out.size() > from)
      nats_publisher_->Leading(stream_->LastSent(), std::span<const uint8_t>(out).subspan(from));
  };
  for (int k = 1; k <= kUpstreamLinks; ++k)
    upstream_links_[static_cast<size_t>(k - 1)] = std::make_unique<::UpstreamLink>(
        io_, k, UpstreamLinkConnectionName("D", k), kFirstUpstreamSource + k - 1);
  udp_server_ = std::make_unique<TFormUDPServer>(io_);
  udp_server_v2_ = std::make_unique<TFormUDPServerV2>(io_);
  udp_server_->SetMenu("Sending", "UDP Server");
  udp_server_v2_->SetMenu("Sending", "UDP Multiple");
  ConnectDataLog(*table_log_, *tick_rebuild_);
  common_tables_ = std::make_unique<TFormCommonTables>();
  for (const auto& row : ExchangeChannel::kTable) channels_.push_back(ExchangeChannel::Create(row, io_));
  // Where the operator finds them: the main window's menus.
  memory_log_->SetMenu("Processing", "Real-time Data ( Mem)");
  tick_rebuild_->SetMenu("Processing", "Tick2 Builder");
  table_log_->SetMenu("Sending", "Real-time Data ( CB )");
  common_tables_->SetMenu("Software", "Common Tables");
  version_ = TICKORA_VERSION;
  SetHealthVersion(version_);
  instance_ = RandomInstanceId();
  SetTitle(version_ + " " + ExecutablePath());
  Log().AddStamped(ExecutablePath());
  Log().AddStamped("Version " + version_);
  udp_sending_ = false;
  first_activation_pending_ = true;
  link_name_prefix_ = "D";
  exchange_set_.clear();
  requests_served_ = 0;
  response_bytes_ = 0;
  ApplyRole();
  // The UDP copies are offered only with UDP sending.
  udp_server_->SetVisible(udp_sending_);
  udp_server_v2_->SetVisible(udp_sending_);

  fan_out_timer_.OnTimer.Set(this, &TFormW5TickoraMain::TimerTimer);
  check_timer_.OnTimer.Set(this, &TFormW5TickoraMain::TimerCheckTimer);
  slow_timer_.OnTimer.Set(this, &TFormW5TickoraMain::CheckSlowClients);
  health_ = HealthSourceHandle([this](HealthSample& sample) { ReportHealth(sample); });

  // Operator surface.
  AddSwitch("Send 5 Bid/Offers ?", [this] { return five_levels_; },
            [this](bool on) { SetFeedSwitch(five_levels_, "q8nnfParser5BO", on); ApplyFiveLevels(); });
  AddSwitch("Cash + FO on Single Port ?", [this] { return single_port_; },
            [this](bool on) { SetFeedSwitch(single_port_, "ParserSinglePort", on); ApplySinglePort(); });
  AddSwitch("BSE - use NFCast ?", [this] { return use_nfcast_; },
            [this](bool on) { SetFeedSwitch(use_nfcast_, "W5TickoraFCast", on); ApplyNFCast(); });
  AddField("Role", [this] { return std::string(ServerRoleName(options_.role)); });
  AddField("Exchanges", [this] { return exchange_set_; });
  AddField("Subscription key", [this] { return subscription_key_; });
  AddField("Client server", [this] { return fmt::sprintf("%s port %d", client_server_name_, ClientServerPort()); });
  AddField("Slots", [this] { return slot_count_text_; });
  AddField("TotalMB", [this] { return fmt::sprintf("%.1f MB", total_mb_); });
  AddField("Instance", [this] { return instance_; });
  AddField("RespMB", [this] { return fmt::sprintf("%.1f MB", response_bytes_ / 1048576.0); });
  AddCounter("SeqNo", [this] { return static_cast<double>(stream_->LastSent()); });
  AddCounter("BUsers", [this] { return static_cast<double>(stream_->BroadcastUsers()); });
  AddCounter("CUsers", [this] { return static_cast<double>(stream_->BehindUsers()); });
  AddCounter("Behind", [this] { return static_cast<double>(BehindCount()); });
  AddCounter("TotalMB", total_mb_, CounterKind::Total);
  AddCounter("MaxUsers", max_users_);
  AddCounter("Requests", requests_served_, CounterKind::Total);
  AddCounter("RespMB", [this] { return response_bytes_ / 1048576.0; }, CounterKind::Total);
  AddCounter("Broadcasts", [this] { return static_cast<double>(stream_->BroadcastCounter() - 20000); }, CounterKind::Total);
  AddSwitch("Fan-out timed only ?", [this] { return fan_out_timed_only_; }, [this](bool on) {
    fan_out_timed_only_ = on;
    WriteSettingInteger("FanOutTimedOnly", on ? 1 : 0);
  });
  AddHistogram("Broadcast latency", broadcast_latency_);
  AddCommand("Reset Request Sequence No", [this] { for (auto& l : upstream_links_) l->SetSeq(0); },
             [] { return std::string("Do you want to request data from start ?"); });
  const char* receive_captions[kUpstreamLinks] = {"Receive1 from Tickora", "Receive2 ", "Receive3", "Receive4"};
  for (int k = 1; k <= kUpstreamLinks; ++k) {
    // In the LAN relay a link without a group is not offered.
    AddCommand(receive_captions[k - 1], [this, k] { ReceiveFromUpstream(k); }, {}, [this, k] {
      return options_.role != ServerRole::LanRelay || !upstream_names_[static_cast<size_t>(k - 1)].empty();
    });
    AddField(fmt::sprintf("Link%d", k), [this, k] { return LiveDataCaption(upstream_names_[static_cast<size_t>(k - 1)]); });
    AddCounter(fmt::sprintf("UpstreamSeq%d", k), [this, k] { return static_cast<double>(UpstreamSeq(k)); });
  }
  AddField("Upstream ports", [this] { return upstream_ports_to_try_; });
  AddTable("Clients",
           {"Slot", "Address", "Info", "Sequence", "Behind", "Bytes sent", "Queued", "Kernel queued", "Last take",
            "State"},
           [this] { return ClientRows(); });
  AddCounter("SlowClients", [this] {
    return static_cast<double>(std::count(slow_clients_.begin(), slow_clients_.end(), true));
  });
  AddCounter("SlowClientEvents", slow_client_events_, CounterKind::Total);
  // The fan-out's state stays in sight while it is stopped: new subscribers get nothing then.
  AddField("Fan-out timer", [this] { return std::string(fan_out_timer_.Enabled() ? "running" : "stopped"); });
  AddCommand(
      "Stop Timer",
      [this] {
        fan_out_timer_.SetEnabled(!fan_out_timer_.Enabled());
        Log().AddStamped(fan_out_timer_.Enabled() ? "Fan-out timer started" : "Fan-out timer stopped");
      },
      [this] {
        return std::string(fan_out_timer_.Enabled()
                               ? "Stop the fan-out timer? Clients behind and new subscribers get nothing until it is started again."
                               : "Start the fan-out timer again?");
      });
  AddCommand("Restart", [this] { Restart(); },
             [] { return std::string("Restart the server? Every client is disconnected and reconnects."); });
  AddCommand("Exit", [this] { Exit(); },
             [] { return std::string("Exit the server? Every client is disconnected and the feeds stop."); });
}

void TFormW5TickoraMain::ApplyRole() {
  switch (options_.role) {
    case ServerRole::Exchange:
      subscription_key_ = "bcast.ticks.";
      client_server_name_ = std::string("Tickora") + kDriveLetter;
      // Only the exchange server takes exchange feeds.
      if (!options_.relay_only) NormaliseExchangeSet(options_.exchanges, exchange_set_);
      udp_sending_ = options_.udp_sending;
      memory_log_->EnableKeepAll(true);
      if (options_.relay_only) {
        slot_count_text_ = "ISP";
        tick_rebuild_->make_records = false;
      }
      break;
    case ServerRole::LanRelay:
      subscription_key_ = "bcast.ticks.";
      client_server_name_ = "TickoraLAN";
      break;
    case ServerRole::LeasedRelay:
      subscription_key_ = "ncast.ticks.";
      client_server_name_ = std::string("TickoraL") + kDriveLetter;
      break;
  }
  if (udp_sending_) fan_out_timer_.SetInterval(100);
  stream_->SetKey(subscription_key_);
  router_->SetSubscriptionKey(subscription_key_);
  stream_->udp_sending = udp_sending_;
}

int TFormW5TickoraMain::ClientServerPort() const {
  if (tcp_server_ && tcp_server_->Listening()) return tcp_server_->BoundPort();
  if (options_.client_port_given) return options_.client_port;
  if (options_.role != ServerRole::Exchange) return 7003;
  try {
    return ReadSettingInteger(client_server_name_ + "ServerPort", 7005);
  } catch (const std::exception&) {
    return 7005;
  }
}

TFormW5TickoraMain::~TFormW5TickoraMain() {
  *alive_ = false;
  // Shut-down, in order. Components that are not built yet are skipped.
  fan_out_timer_.SetEnabled(false);
  check_timer_.SetEnabled(false);
  slow_timer_.SetEnabled(false);
  FormCloseQuery();
  OnBroadcastRun.Clear();
  nats_publisher_.reset();
  for (auto& c : exchange_connections_) c->ClearDataCallbacks();
  file_reader_->Stop();
  file_reader_->OnBlock.Clear();
  file_routes_.Clear();
  tcp_server_.reset();  // closes every client connection
  msg_server_.reset();
  feed_watch_.reset();
  exchange_connections_.clear();
  for (auto& s : relay_senders_) s.reset();
  for (auto& channel : channels_) channel->Unplug();
  for (auto& l : upstream_links_) l.reset();
  udp_server_.reset();
  udp_server_v2_.reset();
  file_reader_.reset();
  convert_t13_.reset();
  DisconnectDataLog(*table_log_, *tick_rebuild_);
  tick_rebuild_->MarketLotForScrip.Clear();
  while (!channels_.empty()) channels_.pop_back();
  common_tables_.reset();
  tick_rebuild_.reset();
  table_log_.reset();  // writes the log's switches
  memory_log_.reset();
}

void TFormW5TickoraMain::FormCloseQuery() {
  // No block may reach a parser while components are torn down.
  for (auto& channel : channels_) {
    if (auto* c = ExchangeConnection(channel->Place().connection)) {
      c->OnUdpData.Clear();
      c->OnMulticastData.Clear();
    }
    channel->Unplug();
  }
}

void TFormW5TickoraMain::OnFileBlock(const std::string& source, int32_t number, TDateTime time,
                                     std::span<const uint8_t> data) {
  file_routes_.Route(source, number, time, data);
}

// A replay path as the reader takes it (below the data root): an absolute
// path inside the root is made relative to it; false with the reason when it
// lies outside.
static bool ReplayPathBelowRoot(const std::string& path, std::string& out) {
  if (path.empty() || path[0] != '/') {
    out = path;
    return true;
  }
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(DataRoot(), ec);
  const auto file = std::filesystem::weakly_canonical(path, ec);
  const auto relative = file.lexically_relative(root);
  if (ec || relative.empty() || *relative.begin() == "..") {
    out = path + " is outside the data root " + DataRoot();
    return false;
  }
  out.clear();
  for (const auto& level : relative) out += "\\" + level.string();
  return true;
}

void TFormW5TickoraMain::StartCommandLineReplay() {
  if (options_.replay_file.empty()) return;
  TFormFileReader& r = *file_reader_;
  // The operator at the terminal hears how the replay ended, not only the panel.
  const double ticks_before = static_cast<double>(table_log_->TicksIn());
  r.OnEnded = [this, ticks_before](const std::string& outcome) {
    std::fprintf(stderr, "tickora: replay of %s: %s; %.0f ticks into the data log so far\n",
                 options_.replay_file.c_str(), outcome.c_str(), static_cast<double>(table_log_->TicksIn()) - ticks_before);
    // Only the command line's run: later runs from the panel stay on the panel.
    boost::asio::post(io_, [this] { file_reader_->OnEnded = nullptr; });
  };
  std::string below_root;
  if (!ReplayPathBelowRoot(options_.replay_file, below_root)) {
    r.Log().AddStamped("Not started: " + below_root);
    std::fprintf(stderr, "tickora: replay of %s refused: %s\n", options_.replay_file.c_str(), below_root.c_str());
    r.OnEnded = nullptr;
    return;
  }
  r.file_name = below_root;
  r.SetSource(options_.replay_kind);
  r.decode_time = true;
  r.ignore = false;
  r.start_offset = options_.replay_offset;
  r.pause_after = INT64_MAX;
  // Fixed pieces: as fast as the loop allows, a large piece every
  // millisecond with other work between; at a rate, a tenth of a second's
  // bytes every 100 ms, so the feed flows rather than jumps once a second.
  const int64_t rate = std::clamp<int64_t>(options_.replay_rate, 0, INT32_MAX);
  r.fixed_packet = true;
  if (rate <= 0) {
    r.interval_ms = 1;
    r.packet_size = 1 << 20;
  } else {
    r.interval_ms = rate >= 10 ? 100 : 1000;
    r.packet_size = static_cast<int32_t>(std::max<int64_t>(1, rate * r.interval_ms / 1000));
  }
  r.rate = static_cast<int32_t>(rate);
  r.Start(false);
}

TFormSocketConnection* TFormW5TickoraMain::ExchangeConnection(const std::string& name) {
  for (auto& c : exchange_connections_)
    if (SameText(c->Name(), name)) return c.get();
  return nullptr;
}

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

void TFormW5TickoraMain::FormActivate() {
  if (!first_activation_pending_) return;
  first_activation_pending_ = false;
  RunStartUp();
  WireExchangeChannels();
  use_nfcast_ = ReadSettingInteger("W5TickoraFCast", 0) != 0;
  ApplyNFCast();
  StartCommandLineReplay();
  Log().AddStamped("Started as " + std::string(ServerRoleName(options_.role)) + " server, key " + subscription_key_ +
                   (exchange_set_.empty() ? "" : ", exchanges " + exchange_set_));
}

void TFormW5TickoraMain::RunStartUp() {
  RunSteps("RunStartUp",
           {
               {"log directory", [] { CheckOrMakeFullPath("\\zelvane\\database\\logs\\"); }},
               {"client server: marker mode and callbacks",
                [this] {
                  tcp_server_->SetMarkerMode(true);
                  tcp_server_->OnConnection.Set(msg_server_.get(), &TFormMsgServer::ResetSlot);
                  tcp_server_->OnData.Set(msg_server_.get(), &TFormMsgServer::ReceiveData);
                }},
               {"message queue: frame readers and callbacks",
                [this] {
                  msg_server_->ConfigureReaders(true);
                  tcp_server_->SetTitle("Client Connections");
                  msg_server_->SetTitle("Client Messages");
                  msg_server_->OnSend.Set(tcp_server_.get(), &TFormTCPServer::SendToSession);
                  WireRequests();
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
                [this] { file_reader_->OnBlock.Set(this, &TFormW5TickoraMain::OnFileBlock); }},
               {"risk database updater (not part of this system)", {}},
               {"upstream links",
                [this] {
                  for (int k = 1; k <= kUpstreamLinks; ++k) SetUpUpstreamLink(k);
                  switch (options_.role) {
                    case ServerRole::Exchange:
                      upstream_ports_to_try_ = "7003,7005,7007";
                      break;
                    case ServerRole::LeasedRelay:
                      Upstream(1).SetRolePort(7003);
                      break;
                    case ServerRole::LanRelay:
                      break;
                  }
                  if (options_.role == ServerRole::LanRelay) {
                    std::string lan_set;
                    NormaliseExchangeSet(options_.exchanges, lan_set);
                    ConfigureLanLinks(lan_set);
                  } else {
                    // A link that was up when the server stopped comes up again.
                    for (auto& link : upstream_links_) link->Connection().ReopenSaved();
                  }
                }},
               {"timers",
                [this] {
                  fan_out_timer_.SetEnabled(true);
                  check_timer_.SetEnabled(true);
                  slow_timer_.SetEnabled(true);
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
               {"relay senders", [this] { CreateRelaySenders(); }},
               {"exchange connections", [this] { CreateExchangeConnections(); }},
               {"NSE and NCDEX parsers",
                [this] {
                  for (auto& channel : channels_) channel->CreateParser();
                }},
               {"five-level switch",
                [this] {
                  five_levels_ = ReadSettingInteger("q8nnfParser5BO", 0) != 0;
                  ApplyFiveLevels();
                }},
               {"single-port switch",
                [this] {
                  single_port_ = ReadSettingInteger("ParserSinglePort", 0) != 0;
                  ApplySinglePort();
                }},
               {"client statistics file",
                [this] {
                  TFrameDumpFile& stats = tcp_server_->StatsFile();
                  stats.directory = "\\zelvane\\Tickora\\Logs";
                  stats.file_name = ".csv";
                  stats.date_pattern = "yymmdd.hhnn";
                  stats.Open(true);
                  stats.save = true;
                }},
           };
  // Each channel's step comes after the parsers are made, in the table's order.
  const auto first_channel = std::find_if(steps.begin(), steps.end(), [](const Step& step) {
                               return std::string(step.what) == "NSE and NCDEX parsers";
                             }) + 1;
  std::vector<Step> channel_steps;
  for (auto& channel : channels_)
    channel_steps.push_back({channel->Place().step, [this, c = channel.get()] {
                               c->Wire({ExchangeConnection(c->Place().connection), file_routes_, *tick_rebuild_, channels_});
                               ConnectBatches(c->Output());
                             }});
  steps.insert(first_channel, channel_steps.begin(), channel_steps.end());
  RunSteps("WireExchangeChannels", steps);
}

void TFormW5TickoraMain::WireRequests() {
  router_->OnPushedTicks.Set(
      [this](const std::string& name, std::span<const uint8_t> records, std::chrono::steady_clock::time_point arrival) {
        table_log_->StoreTickBatch(name, records.data(), records.size());
        BatchStored(arrival, true);
      });
  router_->OnSubscribe.Set(
      [this](int slot, SeqNo from) { stream_->Subscribe(slot, from, table_log_->RecordCount() == 0); });
  router_->OnDepthScrips.Set([this](const std::vector<int32_t>& scrips) { return memory_log_->AddDepthScrips(scrips); });
  router_->OnSelected.Set(
      [this](int slot, const std::vector<int32_t>& added, SeqNo seq_no) { stream_->SendSnapshot(slot, added, seq_no); });
  router_->OnTradesRequest.Set(this, &TFormW5TickoraMain::SendScripTrades);
  router_->OnClientInfo.Set([this](const std::string& text) { Log().AddStamped(text); });
}

void TFormW5TickoraMain::SendScripTrades(int slot, int32_t scrip, SeqNo seq_no) {
  const TConnectionRecord& connection = tcp_server_->Connection(slot);
  tick_rebuild_->Log().AddStamped(fmt::sprintf("scripno %d  %s", scrip, connection.remote_ip));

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
  msg_server_->SendStream(connection.session, packet.compressed ? kFormatLzo : kFormatRaw, seq_no, packet.body,
                          fmt::sprintf("ticks.reply.scrip.trades.%d", scrip));
}

std::vector<std::vector<std::string>> TFormW5TickoraMain::ClientRows() const {
  std::vector<std::vector<std::string>> rows;
  for (int slot = 1; slot <= tcp_server_->MUsers(); ++slot) {
    if (!tcp_server_->Connected(slot)) continue;
    const TConnectionRecord& r = tcp_server_->Connection(slot);
    const int32_t seq = msg_server_->ClientSequence(slot);
    const int32_t queued = tcp_server_->OutputBytes(slot);
    const bool ready = tcp_server_->ReadyToSend(slot) && !OutputLimits::BackedUp(queued);
    // A feeding or querying client takes no stream: it is never behind.
    const bool streamed = Streamed(slot);
    const double since_take = tcp_server_->SecondsSinceTake(slot);
    rows.push_back({std::to_string(slot), r.remote_ip, r.address, std::to_string(seq),
                    streamed ? std::to_string(std::max<int64_t>(0, static_cast<int64_t>(stream_->LastSent()) - seq)) : "",
                    std::to_string(static_cast<uint32_t>(r.bytes_out)), std::to_string(queued),
                    std::to_string(tcp_server_->KernelQueued(slot)),
                    since_take > 0 ? fmt::sprintf("%.0f s ago", since_take) : "now",
                    slow_clients_[static_cast<size_t>(slot)] ? "SLOW"
                    : ready                                 ? (streamed ? "ready" : "no stream")
                                                            : "backed up"});
  }
  return rows;
}

void TFormW5TickoraMain::CreateRelaySenders() {
  const char* names[2] = {"W5TICKORASEND", "W5TICKORASEND2"};
  const char* entries[2] = {"MCast/UDP 1", "MCast/UDP 2"};
  for (size_t i = 0; i < 2; ++i) {
    auto sender = std::make_unique<TFormSocketConnection>(io_, names[i]);
    sender->EnableUdpReceive(false);
    sender->EnableTcp(false);
    sender->EnableUdpSend(true);
    sender->EnableMulticast(true);
    sender->SetMenu("Sending", entries[i]);
    sender->SetVisible(udp_sending_);
    sender->ReopenSaved();
    relay_senders_[i] = std::move(sender);
  }
}

void TFormW5TickoraMain::CreateExchangeConnections() {
  // Each connection's exchange menu, entry and letter in the exchange set.
  struct Place {
    const char* menu;
    const char* entry;
    char letter;
  };
  static const Place kPlaces[std::size(kExchangeConnectionNames)] = {
      {"BSE", "Exchange Data", 'B'},    {"NSE-CM", "Exchange Data", 'N'}, {"NSE-FO", "Exchange Data", 'F'},
      {"NSE-CF", "Exchange Data", 'C'}, {"MCX", "Exchange Data", 'M'},    {"MCX", "Exchange Data SX", 'M'},
      {"NCDEX", "Exchange Data", 'X'}};
  for (size_t i = 0; i < std::size(kExchangeConnectionNames); ++i) {
    auto c = std::make_unique<TFormSocketConnection>(io_, kExchangeConnectionNames[i]);
    c->EnableTcp(false);
    c->EnableUdpSend(false);
    c->SetMenu(kPlaces[i].menu, kPlaces[i].entry);
    // Only the exchange server shows its exchanges' menus, each exchange only when served.
    c->SetVisible(options_.role == ServerRole::Exchange && !options_.relay_only &&
                  exchange_set_.find(kPlaces[i].letter) != std::string::npos);
    // What was receiving at the last save receives again: the daily restart
    // must not leave a feed closed.
    c->ReopenSaved();
    exchange_connections_.push_back(std::move(c));
  }
  feed_watch_ = std::make_unique<TFormFeedWatch>(io_);
  for (auto& c : exchange_connections_) feed_watch_->Watch(c.get());
  feed_watch_->Start();
}

void TFormW5TickoraMain::SendToDownstream(std::span<const uint8_t> frame) {
  for (auto& s : relay_senders_)
    if (s) s->Send(frame);
  udp_server_->SendAll(frame);
  udp_server_v2_->SendAll(frame);
}

// A builder's batch into the data log.
void TFormW5TickoraMain::ConnectBatches(TTickBatchOutput& out) {
  out.OnTickBatch.Set([this](int32_t, char, const std::string& name, const Bytes& ticks, int32_t batch, uint8_t) {
    OnTickBatch(name, ticks.data(), ticks.size(), batch);
  });
  if (std::find(batch_outputs_.begin(), batch_outputs_.end(), &out) == batch_outputs_.end())
    batch_outputs_.push_back(&out);
}

void TFormW5TickoraMain::FlushOldBatches() {
  for (TTickBatchOutput* out : batch_outputs_) {
    try {
      out->FlushTicks();
    } catch (const std::exception& e) {
      Log().AddStamped(std::string("Tick batch: ") + e.what());
    }
  }
}

void TFormW5TickoraMain::StartClientServer() {
  // The role names the server and fixes its port; it listens at once.
  if (options_.role == ServerRole::Exchange) {
    tcp_server_->SetServerName(client_server_name_, 7005);
  } else {
    tcp_server_->SetServerName(client_server_name_, 7003);
    tcp_server_->SetPort(7003);
    tcp_server_->SetPortFixed(true);
  }
  if (options_.client_port_given) tcp_server_->SetPort(options_.client_port);
  if (!options_.bind_address.empty()) tcp_server_->SetBindAddress(options_.bind_address);
  if (!tcp_server_->Start()) {
    start_failure_ = fmt::sprintf("client server %s %s", client_server_name_, tcp_server_->StartError());
    Log().AddStamped(start_failure_);
    return;
  }
  std::printf("clients: port %d\n", tcp_server_->BoundPort());
  std::fflush(stdout);
}

void TFormW5TickoraMain::LoadSequenceState() {
  table_log_->ReadSwitches();
  memory_log_->Load();
  fan_out_timed_only_ = ReadSettingInteger("FanOutTimedOnly", 0) != 0;
  min_free_mb_ = ReadSettingInteger("HealthMinFreeMB", 1024);
  const int32_t saved = ReadSettingInteger("CSeqNo.", 0);
  if (table_log_->RecordCount() == 0) stream_->SetLastSent(memory_log_->LastSeqNo());
  else stream_->SetLastSent(std::min(saved, memory_log_->LastSeqNo()));
}

void TFormW5TickoraMain::StartNatsPublisher() {
  TNatsConfig config = ReadNatsConfig(options_.nats_url);
  if (config.url.empty()) return;
  nats_publisher_ = std::make_unique<TFormNatsPublisher>(io_, *memory_log_, std::move(config),
                                                         FormatDateTime("yyyymmdd", Now()));
  OnBroadcastRun.Set(nats_publisher_.get(), &TFormNatsPublisher::Broadcast);
  nats_publisher_->Start();
}

void TFormW5TickoraMain::OnTickBatch(const std::string& name, const uint8_t* data, size_t length, int32_t) {
  const auto arrival = std::chrono::steady_clock::now();
  table_log_->StoreTickBatch(name, data, length);
  BatchStored(arrival, false);
}

void TFormW5TickoraMain::SetFeedSwitch(bool& value, const char* setting, bool on) {
  value = on;
  WriteSettingInteger(setting, on ? 1 : 0);
}

void TFormW5TickoraMain::ApplyFiveLevels() {
  memory_log_->SetFiveLevels(five_levels_);
  stream_->five_levels = five_levels_;
  for (auto& channel : channels_) channel->SetFiveLevels(five_levels_);
  // With five levels on, the fan-out frame is too wide for the UDP copies.
  if (five_levels_ && udp_sending_) Log().AddStamped("UDP senders disabled while five levels are sent");
}

void TFormW5TickoraMain::ApplySinglePort() {
  for (auto& channel : channels_) channel->SetSinglePort(single_port_);
}

void TFormW5TickoraMain::ApplyNFCast() {
  for (auto& channel : channels_) channel->SetNFCast(use_nfcast_);
}

ExchangeChannel* TFormW5TickoraMain::Channel(ExchangeChannel::Exchange exchange) {
  for (auto& channel : channels_)
    if (channel->Place().exchange == exchange) return channel.get();
  return nullptr;
}

void TFormW5TickoraMain::TimerCheckTimer() {
  if (SystemClock().Today() > start_day_) {
    Log().AddStamped("New day: restarting");
    Restart();
    return;
  }
  total_mb_ = tcp_server_->TotalBytesSent() / 1048576.0;
  max_users_ = tcp_server_->MUsers();
}

bool TFormW5TickoraMain::Streamed(int slot) const {
  // A feeding or querying client takes no stream: it is never behind.
  return !msg_server_->Subscriptions(slot).empty() || !tcp_server_->Session(slot).selection.Empty();
}

void TFormW5TickoraMain::CheckSlowClients() {
  tcp_server_->SampleTakes();
  for (int slot = 1; slot <= kSlots; ++slot) {
    OutputSample sample;
    sample.connected = slot <= tcp_server_->MUsers() && tcp_server_->Connected(slot);
    if (sample.connected) {
      sample.streamed = Streamed(slot);
      sample.socket_ready = tcp_server_->ReadyToSend(slot);
      sample.queued = tcp_server_->OutputBytes(slot);
      sample.seconds_since_take = tcp_server_->SecondsSinceTake(slot);
    }
    bool& was = slow_clients_[static_cast<size_t>(slot)];
    const OutputVerdict verdict = OutputLimits::Classify(sample, was);
    if (verdict.event == OutputEvent::BecameSlow) {
      ++slow_client_events_;
      Log().AddStamped(fmt::sprintf("Client %d (%s) is not taking data: %d bytes queued, %d in the kernel", slot,
                                    tcp_server_->Connection(slot).remote_ip, tcp_server_->OutputBytes(slot),
                                    tcp_server_->KernelQueued(slot)));
    } else if (verdict.event == OutputEvent::TakesAgain) {
      Log().AddStamped(fmt::sprintf("Client %d takes data again", slot));
    }
    was = verdict.slow;
  }
}

void TFormW5TickoraMain::ReportHealth(HealthSample& sample) const {
  if (first_activation_pending_ || terminating_) return;
  sample.has_clients = true;
  if (!tcp_server_->Listening())
    sample.Add(HealthLevel::Failing, fmt::sprintf("client port %d not listening (%s)", ClientServerPort(),
                                                  start_failure_.empty() ? "TCP server stopped" : start_failure_));
  if (!fan_out_timer_.Enabled())
    sample.Add(HealthLevel::Failing, "fan-out stopped (\"Stop Timer\"): clients behind get nothing until it is started");
  const int32_t lag = memory_log_->LastSeqNo() - stream_->LastSent();
  if (lag > kLogBehindLimit)
    sample.Add(HealthLevel::Degraded, fmt::sprintf("fan-out %d records behind the data log", lag));
  struct statvfs fs {};
  if (::statvfs(DataRoot().c_str(), &fs) == 0) {
    const double free_mb = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / 1048576.0;
    if (free_mb < min_free_mb_)
      sample.Add(HealthLevel::Degraded,
                 fmt::sprintf("disk below %d MB free: %.0f MB left under %s", min_free_mb_, free_mb, DataRoot()));
  }
  if (!common_tables_->ProfilesOpened() || !common_tables_->LogOpened())
    sample.Add(HealthLevel::Degraded, "a common table is closed");
  if (!table_log_->StoreFailure().empty())
    sample.Add(HealthLevel::Failing, "the data log refuses records: " + table_log_->StoreFailure());
  for (int slot = 1; slot <= kSlots; ++slot) {
    if (!slow_clients_[static_cast<size_t>(slot)] || !tcp_server_->Connected(slot)) continue;
    const std::string who = fmt::sprintf("slot %d %s", slot, tcp_server_->Connection(slot).remote_ip);
    sample.slow_clients.push_back(who);
    sample.Add(HealthLevel::Degraded, fmt::sprintf("client %s not taking data for %.0f s", who,
                                                   tcp_server_->SecondsSinceTake(slot)));
  }
  sample.slow_client_events = slow_client_events_;
}

int TFormW5TickoraMain::BehindCount() const {
  // Served clients below LastSent, and those whose socket has not taken what
  // was queued for them: CUsers leaves the latter out.
  int behind = 0;
  for (int slot = 1; slot <= tcp_server_->MUsers(); ++slot) {
    if (!tcp_server_->Connected(slot)) continue;
    if (!Streamed(slot)) continue;
    if (msg_server_->ClientSequence(slot) < stream_->LastSent() || !tcp_server_->ReadyToSend(slot)) ++behind;
  }
  return behind;
}

void TFormW5TickoraMain::Restart() {
  restart_requested_ = true;
  Terminate();
}

void TFormW5TickoraMain::Exit() { Terminate(); }

void TFormW5TickoraMain::Terminate() {
  if (terminating_) return;
  terminating_ = true;
  fan_out_timer_.SetEnabled(false);
  check_timer_.SetEnabled(false);
  slow_timer_.SetEnabled(false);
  // Ended from the loop, after the handler that asked has returned.
  boost::asio::post(io_, [this] { OnTerminate(); });
}
