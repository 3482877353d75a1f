/*
 * Builds the /metrics text. MetricsText fills one MetricsWriter in three passes, in this order:
 * every registered component's counters and histograms, named from SubjectOf's role and MetricOf's
 * family; then build and data-root disk figures; then process figures read from /proc. The writer
 * groups samples by family in first-seen order. Text prints a HELP and TYPE header only for
 * families that received a sample.
 */
#include "console/Metrics.h"

#include <dirent.h>
#include <sys/resource.h>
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

// quotes is set for label values; HELP text escapes only backslash and newline, as the text format
// asks.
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

// A missing or throwing getter yields NaN, which MetricsWriter::Add drops instead of printing.
double Read(const Component::Counter& c) {
  if (!c.get) return std::nan("");
  try {
    return c.get();
  } catch (const std::exception&) {
    return std::nan("");
  }
}

using Metric = Component::Metric;
using Kind = Component::CounterKind;

constexpr const char* kCounter = "counter";
constexpr const char* kGauge = "gauge";

// A trailing number ("Datagrams2", "UpstreamSeq3") names an instance: a label.
bool SplitNumber(std::string_view name, std::string_view& stem, std::string_view& number) {
  // E.g. "Datagrams2" splits into "Datagrams" and "2". A name with no trailing digit, a name of
  // all digits, or digits that follow a space is left whole.
  size_t end = name.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
  if (end == name.size() || end == 0 || name[end - 1] == ' ') return false;
  stem = name.substr(0, end);
  number = name.substr(end);
  return true;
}

// What the declaration says; for a counter that says nothing, its name in
// snake case ("_total" for a total), a trailing number as an instance label.
Metric MetricOf(const Component::Counter& counter) {
  Metric m = counter.metric;
  // A declared family wins, and an unexported counter comes back unchanged for the caller to skip.
  if (!m.exported || !m.family.empty()) return m;
  std::string_view stem, number;
  if (SplitNumber(counter.name, stem, number)) {
    m.family = SnakeCase(stem);
    m = std::move(m).Labelled("instance", std::string(number));
  } else {
    m.family = SnakeCase(counter.name);
  }
  // The suffix is added after the split, so every instance of a numbered total shares one family.
  if (m.kind == Kind::Total) m.family += "_total";
  return m;
}

// Histogram bounds in seconds, cumulative, as the text format wants them.
std::string HistogramLines(const std::string& family, const std::string& labels, const THistogram& h) {
  std::string out;
  const std::string sep = labels.empty() ? "" : ",";
  // Bounds are stored in microseconds. Each bucket counts all samples at or below its bound, and
  // the +Inf bucket carries the total count.
  for (size_t i = 0; i < THistogram::kBoundsUs.size(); ++i)
    out += fmt::format("{}_bucket{{{}{}le=\"{}\"}} {}\n", family, labels, sep,
                       MetricValue(static_cast<double>(THistogram::kBoundsUs[i]) / 1e6), h.CumulativeCount(i));
  out += fmt::format("{}_bucket{{{}{}le=\"+Inf\"}} {}\n", family, labels, sep, h.Count());
  // Buckets always have braces because of le, but sum and count get braces only when labels exist.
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
    // own is the subject's label pair, such as feed="X", or empty for a subject given only a role.
    const std::string own = s.label.empty() ? "" : base;
    for (const auto& counter : c->Counters()) {
      const Metric m = MetricOf(counter);
      if (!m.exported) continue;
      std::string labels = own;
      if (!m.label.empty()) labels += (labels.empty() ? "" : ",") + MetricLabel(m.label, m.label_value);
      std::string_view stem, number;
      // The HELP line quotes the name without its instance digits, so all instances read alike.
      const std::string shown = SplitNumber(counter.name, stem, number) ? std::string(stem) : counter.name;
      const std::string help =
          RoleWords(s.role) + ": " + Words(m.family) + " (the panel's \"" + shown + "\"" + (m.scale != 1 ? " in MB)" : ")");
      // Totals become counters and everything else becomes a gauge. The value is multiplied by
      // scale, and the help mentions MB when scale isn't 1.
      w.Add("tickora_" + s.role + "_" + m.family, m.kind == Kind::Total ? kCounter : kGauge, help, labels,
            Read(counter) * m.scale);
    }
    for (const auto& h : c->Histograms()) {
      const std::string family = "tickora_" + s.role + "_" + SnakeCase(h.name) + "_seconds";
      // Histogram lines arrive preformatted, so they go in raw, carrying only the subject's label.
      w.AddRaw(family, "histogram", "Seconds taken: " + h.name, HistogramLines(family, own, *h.histogram));
    }
  }
}

// --- what every exporter has ---

void ProcessMetrics(MetricsWriter& w) {
  // utime, stime and starttime are in clock ticks; dividing by this converts them to seconds.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The command name may hold spaces and parentheses; the fields follow the last ')'.
    const size_t close = line.rfind(')');
    // Skipping ") " starts the fields at the state, which is field 3, so field(n) reads index n-3.
    // A field past the end gives NaN, and its sample is dropped.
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
      // Skips the rest of any line whose key isn't btime.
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
  // An unlimited soft limit gives NaN, so no sample is written.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    w.Add("process_max_fds", kGauge, "Maximum number of open file descriptors.", "",
          limit.rlim_cur == RLIM_INFINITY ? std::nan("") : static_cast<double>(limit.rlim_cur));
}

void ServerMetrics(MetricsWriter& w) {
  w.Add("tickora_build_info", kGauge, "The running build: always 1, its version and commit as labels.",
        MetricLabel("version", TICKORA_VERSION) + "," + MetricLabel("commit", TICKORA_COMMIT), 1);
  if (DiskSpace disk; DataRootSpace(disk)) {
    w.Add("tickora_data_root_free_bytes", kGauge, "Bytes free to the server on the data root's filesystem.", "",
          disk.free_bytes);
    w.Add("tickora_data_root_size_bytes", kGauge, "Size in bytes of the data root's filesystem.", "", disk.size_bytes);
  }
}

}  // namespace

std::string MetricLabel(std::string_view name, std::string_view value) {
  // An empty name gives an empty string, so a subject without a label adds nothing.
  if (name.empty()) return {};
  return fmt::format("{}=\"{}\"", name, Escape(value, true));
}

std::string MetricValue(double v) {
  // NaN and infinities take the spellings the text format expects; other values use fmt's shortest
  // form.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

MetricSubject SubjectOf(const Component& c) {
  if (!c.MetricRole().empty()) return {c.MetricRole(), "", ""};
  const auto& all = ComponentRegistry::All();
  if (c.Kind() == "TFormSocketConnection") {
    // A socket connection is a feed when it names a decoder or its menu entry starts with
    // "Exchange Data"; otherwise it is a link.
    const bool feed = !c.DecodedBy().empty() || c.MenuEntry().rfind("Exchange Data", 0) == 0;
    return feed ? MetricSubject{"feed", "feed", c.Name()} : MetricSubject{"link", "link", c.Name()};
  }
  // A parser is named after the feed whose blocks it decodes.
  for (const Component* other : all)
    if (other != &c && other->DecodedBy() == c.Name()) return {"parser", "feed", other->Name()};
  const std::string& name = c.Name();
  // rfind(x, 0) == 0 is a starts-with test. The checks run in order, and the first match decides.
  if (name.rfind("Parser", 0) == 0) return {"parser", "feed", name};
  const std::string handler = " Handler";
  if (name.size() > handler.size() && name.substr(name.size() - handler.size()) == handler)
    return {"handler", "link", name.substr(0, name.size() - handler.size())};
  if (name.rfind("UDP ", 0) == 0) return {"udp_sender", "sender", name};
  if (name.find("2Tick") != std::string::npos) return {"builder", "builder", name};
  return {"component", "component", name};
}

// Linear search by name. The first call for a family fixes its type and help, and later calls'
// type and help are ignored.
MetricsWriter::Family& MetricsWriter::Find(std::string_view family, std::string_view type, std::string_view help) {
  for (Family& f : families_)
    if (f.name == family) return f;
  families_.push_back({std::string(family), std::string(type), std::string(help), {}});
  return families_.back();
}

void MetricsWriter::Add(std::string_view family, std::string_view type, std::string_view help,
                        std::string_view labels, double value) {
  Family& f = Find(family, type, help);
  // The family is registered even for NaN, which keeps its place, but Text skips families that
  // never got a sample.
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
