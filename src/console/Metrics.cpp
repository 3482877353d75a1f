#include "console/Metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "support/Component.h"
#include "support/Histogram.h"
#include "support/UtilsDir.h"

#ifndef TICKORA_VERSION
#define TICKORA_VERSION ""
#endif
#ifndef TICKORA_COMMIT
#define TICKORA_COMMIT ""
#endif

namespace {

std::string Escape(std::string_view text, bool quotes) {
  std::string out;
  for (char ch : text) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '\n') out += "\\n";
    else if (ch == '"' && quotes) out += "\\\"";
    else out += ch;
  }
  return out;
}

double Read(const Component::Counter& c) {
  if (!c.get) return std::nan("");
  try {
    return c.get();
  } catch (const std::exception&) {
    return std::nan("");
  }
}

// What a counter becomes: its family's last words, the type when the
// declaration does not say it right, a factor to base units, and an extra
// label. An empty family leaves the counter out.
struct Measure {
  std::string family;
  const char* type = nullptr;  // null: counter for a declared total, else gauge
  double scale = 1;
  std::string label;
};

struct Rename {
  const char* role;
  const char* counter;
  const char* family;
  const char* type;
  double scale;
};

constexpr const char* kCounter = "counter";
constexpr const char* kGauge = "gauge";

// The counters whose own names do not make a good family name, or whose
// declared kind is not how they behave.
constexpr Rename kRenames[] = {
    {"feed", "FailedConnects", "failed_connects_total", kCounter, 1},
    {"feed", "SecondsSinceLastPacket", "last_packet_age_seconds", kGauge, 1},
    {"feed", "ReceiveBufferGranted", "receive_buffer_bytes", kGauge, 1},
    {"feed", "SendBuffered", "send_buffered_bytes", kGauge, 1},
    {"parser", "PacketNo", "blocks_total", kCounter, 1},
    {"parser", "BytesRecd", "received_bytes_total", kCounter, 1},
    {"parser", "Bytes", "received_bytes_total", kCounter, 1},
    {"parser", "Rejected", "rejected_bytes_total", kCounter, 1},
    {"parser", "MsgCount", "decoded_messages_total", kCounter, 1},
    {"parser", "Messages", "decoded_messages_total", kCounter, 1},
    {"parser", "PCount", "passes_total", kCounter, 1},
    {"parser", "Unknown codes", "unknown_codes_total", kCounter, 1},
    {"parser", "Decompression failures", "decompress_failures_total", kCounter, 1},
    {"parser", "MsgName", "last_message_code", kGauge, 1},
    {"parser", "LastMsgCode", "last_message_code", kGauge, 1},
    {"parser", "DataSize", "last_message_bytes", kGauge, 1},
    {"parser", "LastMsgNo", "last_message_number", kGauge, 1},
    {"parser", "OIRecords", "open_interest_records_total", kCounter, 1},
    {"builder", "Batch", "batch_number", kGauge, 1},
    {"builder", "BatchNo", "batch_number", kGauge, 1},
    {"builder", "Missing tokens", "missing_tokens_total", kCounter, 1},
    {"builder", "OpenInterest", "open_interest_total", kCounter, 1},
    {"client_port", "MUsers", "slots_in_use", kGauge, 1},
    {"client_port", "CUsers", "clients_connected", kGauge, 1},
    {"client_port", "Max Slots", "slots", kGauge, 1},
    {"client_port", "TotalMB", "sent_bytes_total", kCounter, 1048576},
    {"client_port", "Flush Count", "flushes_total", kCounter, 1},
    {"client_port", "Refused", "refused_connections_total", kCounter, 1},
    {"client_port", "Unframed Bytes", "unframed_bytes_total", kCounter, 1},
    {"fanout", "SeqNo", "sequence", kGauge, 1},
    {"fanout", "BUsers", "clients_streaming", kGauge, 1},
    {"fanout", "CUsers", "clients_catching_up", kGauge, 1},
    {"fanout", "Behind", "clients_behind", kGauge, 1},
    {"fanout", "TotalMB", "sent_bytes_total", kCounter, 1048576},
    {"fanout", "MaxUsers", "slots_in_use", kGauge, 1},
    {"fanout", "RespMB", "response_bytes_total", kCounter, 1048576},
    {"client_messages", "Messages In", "received_total", kCounter, 1},
    {"client_messages", "Messages Out", "sent_total", kCounter, 1},
    {"log", "SeqNo", "sequence", kGauge, 1},
    {"log", "RTRecords", "keys", kGauge, 1},
    {"log", "BOCount", "depth_keys", kGauge, 1},
    {"store", "RTRecords", "records", kGauge, 1},
    {"store", "Stored", "stored_records_total", kCounter, 1},
    {"store", "StoreErrors", "errors_total", kCounter, 1},
    {"store", "SeqMark", "sequence", kGauge, 1},
    {"store", "BatchRecords", "batch_records", kGauge, 1},
    {"store", "BatchNew", "batch_new_records", kGauge, 1},
    {"store", "Ticks In", "ticks_total", kCounter, 1},
    {"replay", "Reads", "reads_total", kCounter, 1},
    {"replay", "Total", "read_bytes_total", kCounter, 1},
    {"replay", "Rate", "", nullptr, 1},  // the server's own per-second figure; rate() does better
    {"replay", "Blocks", "blocks_total", kCounter, 1},
    {"replay", "RejectBytes", "rejected_bytes_total", kCounter, 1},
    {"handler", "Count", "received_blocks_total", kCounter, 1},
    {"handler", "RcvdBytes", "received_bytes_total", kCounter, 1},
    {"handler", "RejectBytes", "rejected_bytes_total", kCounter, 1},
    {"handler", "Frames", "frames_total", kCounter, 1},
    {"handler", "BadFrames", "bad_frames_total", kCounter, 1},
    {"handler", "Undecodable", "undecodable_total", kCounter, 1},
    {"handler", "WrCount", "buffer_written_bytes_total", kCounter, 1},
    {"handler", "RdCount", "buffer_read_bytes_total", kCounter, 1},
    {"udp_sender", "Count", "frames_total", kCounter, 1},
    {"udp_sender", "Bytes", "bytes_total", kCounter, 1},
    {"udp_sender", "LastLength", "last_frame_bytes", kGauge, 1},
    {"udp_sender", "Ports", "ports", kGauge, 1},
    {"client_port", "Listening", "listening", kGauge, 1},
    {"console", "WebSocket clients", "websocket_clients", kGauge, 1},
    {"console", "WebSocket resyncs", "websocket_resyncs_total", kCounter, 1},
    {"console", "WebSocket floods", "websocket_floods_total", kCounter, 1},
    {"nats", "AckedSeqNo", "acknowledged_sequence", kGauge, 1},
    {"nats", "ResumedFrom", "resumed_from_sequence", kGauge, 1},
    {"nats", "Published", "published_messages_total", kCounter, 1},
    {"nats", "Acknowledged", "acknowledged_messages_total", kCounter, 1},
    {"nats", "Pending", "pending_messages", kGauge, 1},
    {"nats", "Outbox", "outbox_messages", kGauge, 1},
    {"nats", "OutboxSecondsLeft", "outbox_seconds_left", kGauge, 1},
    {"t13", "Progress", "converted_records", kGauge, 1},
    {"t13", "Records", "records", kGauge, 1},
    {"tick_rebuild", "OHLRecords", "open_high_low_records", kGauge, 1},
};

// The singletons, by component name: one role each.
constexpr std::pair<const char*, const char*> kSingletons[] = {
    {"Main", "fanout"},        {"TCP Server", "client_port"}, {"Messages", "client_messages"},
    {"KeyDataMem", "log"},     {"KeyDataCBNew", "store"},     {"FileReader", "replay"},
    {"Console", "console"},    {"NatsPublisher", "nats"},     {"Tick2Builder", "tick_rebuild"},
    {"ConvertT2toT13", "t13"}, {"CommonTables", "tables"},
};

// A trailing number ("Datagrams2", "UpstreamSeq3") names an instance: a label.
bool SplitNumber(std::string_view name, std::string_view& stem, std::string_view& number) {
  size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  if (end == name.size() || end == 0 || name[end - 1] == ' ') return false;
  stem = name.substr(0, end);
  number = name.substr(end);
  return true;
}

Measure MeasureOf(const MetricSubject& s, const Component::Counter& counter) {
  const bool declared_total = counter.kind == Component::CounterKind::Total;
  std::string_view name = counter.name;
  // A rate is worked out by whoever reads the totals.
  if (counter.history) return {};
  // "Msg 6501": one family for all codes.
  if (s.role == "parser" && name.substr(0, 4) == "Msg ") {
    std::string code(name.substr(4));
    return {"messages_total", kCounter, 1, MetricLabel("code", code)};
  }
  if (name.size() > 8 && name.substr(name.size() - 8) == "FileSize") {
    std::string file = SnakeCase(name.substr(0, name.size() - 8));
    return {"dump_file_bytes", kGauge, 1, MetricLabel("file", file.empty() ? "dump" : file)};
  }
  std::string_view stem, number;
  if (SplitNumber(name, stem, number)) {
    const std::string key = s.role == "fanout" ? "upstream" : "destination";
    std::string family = SnakeCase(stem);
    const char* type = kGauge;
    if (stem == "UpstreamSeq") family = "upstream_sequence";
    else if (stem == "LastLength") family = "last_frame_bytes";
    else if (stem == "Datagrams") family = "datagrams_total", type = kCounter;
    else if (stem == "Bytes") family = "sent_bytes_total", type = kCounter;
    return {family, type, 1, MetricLabel(key, number)};
  }
  const std::string role = s.role == "link" ? "feed" : s.role;  // a link is a connection like a feed
  for (const Rename& r : kRenames)
    if (role == r.role && name == r.counter) return {r.family, r.type, r.scale, {}};
  std::string family = SnakeCase(name);
  if (declared_total) family += "_total";
  return {family, declared_total ? kCounter : kGauge, 1, {}};
}

// Histogram bounds in seconds, cumulative, as the text format wants them.
std::string HistogramLines(const std::string& family, const std::string& labels, const THistogram& h) {
  std::string out;
  const std::string sep = labels.empty() ? "" : ",";
  for (size_t i = 0; i < THistogram::kBoundsUs.size(); ++i)
    out += fmt::format("{}_bucket{{{}{}le=\"{}\"}} {}\n", family, labels, sep,
                       MetricValue(static_cast<double>(THistogram::kBoundsUs[i]) / 1e6), h.CumulativeCount(i));
  out += fmt::format("{}_bucket{{{}{}le=\"+Inf\"}} {}\n", family, labels, sep, h.Count());
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += fmt::format("{}_sum{} {}\n", family, braces, MetricValue(h.SumSeconds()));
  out += fmt::format("{}_count{} {}\n", family, braces, h.Count());
  return out;
}

// "client_port" -> "client port": the start of each HELP line.
std::string RoleWords(std::string role) {
  for (char& ch : role)
    if (ch == '_') ch = ' ';
  if (!role.empty()) role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
  return role;
}

// "received_bytes_total" -> "received bytes".
std::string Words(std::string family) {
  if (family.ends_with("_total")) family.resize(family.size() - 6);
  for (char& ch : family)
    if (ch == '_') ch = ' ';
  return family;
}

void ComponentMetrics(MetricsWriter& w) {
  for (const Component* c : ComponentRegistry::All()) {
    const MetricSubject s = SubjectOf(*c);
    const std::string base = MetricLabel(s.label, s.value);
    const std::string own = s.label.empty() ? "" : base;
    for (const auto& counter : c->Counters()) {
      // A histogram's count and quantiles beside it are in its own family.
      bool of_histogram = false;
      for (const auto& h : c->Histograms())
        if (counter.name.rfind(h.name + " ", 0) == 0) of_histogram = true;
      if (of_histogram) continue;
      const Measure m = MeasureOf(s, counter);
      if (m.family.empty()) continue;
      std::string labels = own;
      if (!m.label.empty()) labels += (labels.empty() ? "" : ",") + m.label;
      std::string_view stem, number;
      const std::string shown = SplitNumber(counter.name, stem, number) ? std::string(stem) : counter.name;
      const std::string help =
          RoleWords(s.role) + ": " + Words(m.family) + " (the panel's \"" + shown + "\"" + (m.scale != 1 ? " in MB)" : ")");
      w.Add("tickora_" + s.role + "_" + m.family, m.type, help, labels, Read(counter) * m.scale);
    }
    for (const auto& h : c->Histograms()) {
      const std::string family = "tickora_" + s.role + "_" + SnakeCase(h.name) + "_seconds";
      w.AddRaw(family, "histogram", "Seconds taken: " + h.name, HistogramLines(family, own, *h.histogram));
    }
  }
}

// --- what every exporter has ---

void ProcessMetrics(MetricsWriter& w) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The command name may hold spaces and parentheses; the fields follow the last ')'.
    const size_t close = line.rfind(')');
    std::istringstream rest(close == std::string::npos ? std::string() : line.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
    // After the name: state is field 3, utime 14, stime 15, starttime 22, vsize 23, rss 24.
    auto field = [&](size_t n) { return n - 3 < f.size() ? std::strtod(f[n - 3].c_str(), nullptr) : std::nan(""); };
    w.Add("process_cpu_seconds_total", kCounter, "User and system CPU time spent in seconds.", "",
          (field(14) + field(15)) / ticks);
    w.Add("process_virtual_memory_bytes", kGauge, "Virtual memory size in bytes.", "", field(23));
    w.Add("process_resident_memory_bytes", kGauge, "Resident memory size in bytes.", "",
          field(24) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
    std::ifstream boot("/proc/stat");
    std::string key;
    double btime = std::nan("");
    while (boot >> key) {
      if (key == "btime") {
        boot >> btime;
        break;
      }
      boot.ignore(1 << 20, '\n');
    }
    w.Add("process_start_time_seconds", kGauge, "Start time of the process since unix epoch in seconds.", "",
          btime + field(22) / ticks);
  }
  double fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++fds;
    ::closedir(d);
    w.Add("process_open_fds", kGauge, "Number of open file descriptors.", "", fds - 1);  // less the one reading
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    w.Add("process_max_fds", kGauge, "Maximum number of open file descriptors.", "",
          limit.rlim_cur == RLIM_INFINITY ? std::nan("") : static_cast<double>(limit.rlim_cur));
}

void ServerMetrics(MetricsWriter& w) {
  w.Add("tickora_build_info", kGauge, "The running build: always 1, its version and commit as labels.",
        MetricLabel("version", TICKORA_VERSION) + "," + MetricLabel("commit", TICKORA_COMMIT), 1);
  struct statvfs fs {};
  if (!DataRoot().empty() && ::statvfs(DataRoot().c_str(), &fs) == 0) {
    w.Add("tickora_data_root_free_bytes", kGauge, "Bytes free to the server on the data root's filesystem.", "",
          static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize));
    w.Add("tickora_data_root_size_bytes", kGauge, "Size in bytes of the data root's filesystem.", "",
          static_cast<double>(fs.f_blocks) * static_cast<double>(fs.f_frsize));
  }
}

}  // namespace

std::string MetricLabel(std::string_view name, std::string_view value) {
  if (name.empty()) return {};
  return fmt::format("{}=\"{}\"", name, Escape(value, true));
}

std::string MetricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string SnakeCase(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (std::isalnum(ch)) {
      // A capital after a small letter or digit, or before a small letter
      // after capitals ("SeqNo", "OIRecords"), starts a word.
      const bool upper = std::isupper(ch);
      const bool after_lower = i > 0 && (std::islower(static_cast<unsigned char>(text[i - 1])) ||
                                         std::isdigit(static_cast<unsigned char>(text[i - 1])));
      const bool before_lower = i > 0 && std::isupper(static_cast<unsigned char>(text[i - 1])) &&
                                i + 1 < text.size() && std::islower(static_cast<unsigned char>(text[i + 1]));
      if (upper && (after_lower || before_lower) && !out.empty() && out.back() != '_') out += '_';
      out += static_cast<char>(std::tolower(ch));
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

MetricSubject SubjectOf(const Component& c) {
  for (const auto& [name, role] : kSingletons)
    if (c.Name() == name) return {role, "", ""};
  const auto& all = ComponentRegistry::All();
  if (c.Kind() == "TFormSocketConnection") {
    const bool feed = !c.DecodedBy().empty() || c.MenuEntry().rfind("Exchange Data", 0) == 0;
    return feed ? MetricSubject{"feed", "feed", c.Name()} : MetricSubject{"link", "link", c.Name()};
  }
  // A parser is named after the feed whose blocks it decodes.
  for (const Component* other : all)
    if (other != &c && other->DecodedBy() == c.Name()) return {"parser", "feed", other->Name()};
  const std::string& name = c.Name();
  if (name.rfind("Parser", 0) == 0) return {"parser", "feed", name};
  const std::string handler = " Handler";
  if (name.size() > handler.size() && name.substr(name.size() - handler.size()) == handler)
    return {"handler", "link", name.substr(0, name.size() - handler.size())};
  if (name.rfind("UDP ", 0) == 0) return {"udp_sender", "sender", name};
  if (name.find("2Tick") != std::string::npos) return {"builder", "builder", name};
  return {"component", "component", name};
}

MetricsWriter::Family& MetricsWriter::Find(std::string_view family, std::string_view type, std::string_view help) {
  for (Family& f : families_)
    if (f.name == family) return f;
  families_.push_back({std::string(family), std::string(type), std::string(help), {}});
  return families_.back();
}

void MetricsWriter::Add(std::string_view family, std::string_view type, std::string_view help,
                        std::string_view labels, double value) {
  Family& f = Find(family, type, help);
  if (std::isnan(value)) return;
  f.samples += fmt::format("{}{}{}{} {}\n", family, labels.empty() ? "" : "{", labels, labels.empty() ? "" : "}",
                           MetricValue(value));
}

void MetricsWriter::AddRaw(std::string_view family, std::string_view type, std::string_view help,
                           std::string_view lines) {
  Find(family, type, help).samples += lines;
}

std::string MetricsWriter::Text() const {
  std::string out;
  for (const Family& f : families_) {
    if (f.samples.empty()) continue;
    out += "# HELP " + f.name + " " + Escape(f.help, false) + "\n";
    out += "# TYPE " + f.name + " " + f.type + "\n";
    out += f.samples;
  }
  return out;
}

std::string MetricsText() {
  MetricsWriter w;
  ComponentMetrics(w);
  ServerMetrics(w);
  ProcessMetrics(w);
  return w.Text();
}
