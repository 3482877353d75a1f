#include "console/ConsoleApi.h"

#include <cctype>
#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "support/CounterLabels.h"
#include "support/UtilsDir.h"

using nlohmann::json;

namespace {

// Getters belong to the components; one that throws must not take the
// console down with it.
template <typename T, typename F>
T Read(const F& get, T fallback) {
  if (!get) return fallback;
  try {
    return get();
  } catch (const std::exception&) {
    return fallback;
  }
}

bool SwitchValue(const Component::Switch& s) { return Read(s.get, false); }
bool SwitchEnabled(const Component::Switch& s) { return Read(s.enabled, true); }
std::string FieldValue(const Component::Field& f) { return Read(f.get, std::string()); }
double CounterValue(const Component::Counter& c) { return Read(c.get, std::nan("")); }
bool CommandEnabled(const Component::Command& c) { return Read(c.enabled, true); }
// A field holding a path in the system's own form ("\zelvane\rawdata\x.raw")
// is also shown as the file it names below the data root; "" for other values.
std::string RealPath(const std::string& value) {
  if (value.size() < 2 || value[0] != '\\' || !StaysUnderDataRoot(value)) return {};
  try {
    return MapPath(value);
  } catch (const std::exception&) {
    return {};
  }
}
std::vector<std::vector<std::string>> TableRows(const Component::Table& t) {
  return Read(t.rows, std::vector<std::vector<std::string>>());
}

json LinesJson(const TFrameMemo& memo, size_t last) {
  json lines = json::array();
  const auto& all = memo.Lines();
  for (size_t i = all.size() - std::min(last, all.size()); i < all.size(); ++i) lines.push_back(all[i]);
  return lines;
}

ApiReply Error(unsigned status, const std::string& message) {
  return {status, "application/json", JsonText({{"error", message}})};
}

ApiReply Done(const std::string& component) {
  json j = {{"ok", true}};
  // An action may have removed the component; look it up again.
  if (const Component* c = ComponentRegistry::Find(component)) j["component"] = ComponentJson(*c);
  return {200, "application/json", JsonText(j)};
}

template <typename Item>
const Item* FindItem(const std::vector<Item>& items, const std::string& name) {
  for (const Item& item : items)
    if (SameText(item.name, name)) return &item;
  return nullptr;
}

ApiReply SetSwitch(Component& c, const std::string& name, const json& body) {
  const auto* s = FindItem(c.Switches(), name);
  if (!s) return Error(404, "no such switch: " + name);
  auto value = body.find("value");
  if (value == body.end() || !value->is_boolean()) return Error(400, "\"value\" must be true or false");
  if (!SwitchEnabled(*s)) return Error(409, "switch is disabled: " + s->name);
  std::string error;
  if (!c.SetSwitch(s->name, value->get<bool>(), &error)) return Error(422, s->name + ": " + error);
  return Done(c.Name());
}

ApiReply SetField(Component& c, const std::string& name, const json& body) {
  const auto* f = FindItem(c.Fields(), name);
  if (!f) return Error(404, "no such field: " + name);
  auto value = body.find("value");
  if (value == body.end() || !value->is_string()) return Error(400, "\"value\" must be a string");
  if (!f->set) return Error(409, "field is read-only: " + f->name);
  std::string error;
  if (!c.SetField(f->name, value->get<std::string>(), &error)) return Error(422, f->name + ": " + error);
  return Done(c.Name());
}

ApiReply RunCommand(Component& c, const std::string& name, const json& body) {
  const auto* command = FindItem(c.Commands(), name);
  if (!command) return Error(404, "no such command: " + name);
  auto confirmed = body.find("confirmed");
  if (confirmed != body.end() && !confirmed->is_boolean()) return Error(400, "\"confirmed\" must be true or false");
  const std::string command_name = command->name, component_name = c.Name();
  std::string message;
  switch (c.RunCommand(command_name, confirmed != body.end() && confirmed->get<bool>(), &message)) {
    case Component::CommandResult::Done:
      return Done(component_name);
    case Component::CommandResult::NeedsConfirmation:
      return {409, "application/json", JsonText({{"confirm", message}, {"command", command_name}})};
    case Component::CommandResult::Disabled:
      return Error(409, "command is disabled: " + command_name);
    case Component::CommandResult::Failed:
      return Error(422, command_name + ": " + message);
    case Component::CommandResult::Unknown:
      break;
  }
  return Error(404, "no such command: " + name);
}

// The only action on a log view from the page: {"clear": true} empties it.
ApiReply ClearLog(Component& c, const std::string& name, const json& body) {
  TFrameMemo* memo = nullptr;
  for (const auto& m : c.Logs())
    if (SameText(m->Name(), name)) memo = m.get();
  if (!memo) return Error(404, "no such log view: " + name);
  auto clear = body.find("clear");
  if (clear == body.end() || !clear->is_boolean() || !clear->get<bool>()) return Error(400, "\"clear\" must be true");
  memo->Clear();
  return Done(c.Name());
}

// One shape for a histogram, in the snapshot and in the updates: the count in
// each bucket (not cumulative) up to its bound, then the overflow above the last.
json HistogramJson(const Component::Histogram& h) {
  const THistogram& t = *h.histogram;
  json buckets = json::array();
  int64_t below = 0;
  for (size_t i = 0; i < THistogram::kBoundsUs.size(); ++i) {
    const int64_t upto = t.CumulativeCount(i);
    buckets.push_back({{"le_us", THistogram::kBoundsUs[i]}, {"count", upto - below}});
    below = upto;
  }
  return {{"name", h.name},
          {"count", t.Count()},
          {"sum_seconds", t.SumSeconds()},
          {"max_us", t.MaxUs()},
          {"buckets", std::move(buckets)},
          {"over", t.Count() - below}};
}

bool SameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void PutShape(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

}  // namespace

std::string JsonText(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json ComponentJson(const Component& c) {
  json j = {{"name", c.Name()},   {"title", c.Title()},     {"menu", c.Menu()},
            {"entry", c.MenuEntry()}, {"visible", c.Visible()}, {"kind", c.Kind()},
            {"decodedBy", c.DecodedBy()}};
  json& switches = j["switches"] = json::array();
  for (const auto& s : c.Switches())
    switches.push_back({{"name", s.name}, {"value", SwitchValue(s)}, {"enabled", SwitchEnabled(s)}});
  json& fields = j["fields"] = json::array();
  for (const auto& f : c.Fields()) {
    const std::string value = FieldValue(f);
    fields.push_back({{"name", f.name}, {"value", value}, {"readOnly", !f.set}});
    if (std::string real = RealPath(value); !real.empty()) fields.back()["realPath"] = std::move(real);
  }
  json& counters = j["counters"] = json::array();
  for (const auto& n : c.Counters()) {
    counters.push_back({{"name", n.name}, {"value", CounterValue(n)}});
    if (const std::string* label = CounterLabel(c.Name(), n.name)) counters.back()["label"] = *label;
    if (n.history) counters.back()["history"] = *n.history;
  }
  json& histograms = j["histograms"] = json::array();
  for (const auto& h : c.Histograms()) histograms.push_back(HistogramJson(h));
  json& commands = j["commands"] = json::array();
  for (const auto& m : c.Commands())
    commands.push_back({{"name", m.name}, {"confirm", static_cast<bool>(m.confirm)}, {"enabled", CommandEnabled(m)}});
  json& logs = j["logs"] = json::array();
  // "added" counts every line the view ever took, so the page can tell which
  // lines of a later update it already holds (a command's reply carries them too).
  for (const auto& memo : c.Logs())
    logs.push_back({{"name", memo->Name()}, {"lines", LinesJson(*memo, memo->Lines().size())}, {"added", memo->Added()}});
  json& tables = j["tables"] = json::array();
  for (const auto& t : c.Tables()) tables.push_back({{"name", t.name}, {"columns", t.columns}, {"rows", TableRows(t)}});
  return j;
}

const Component* MainComponent() {
  const Component* first = nullptr;
  for (const Component* c : ComponentRegistry::All()) {
    if (!c->Visible()) continue;
    if (c->Menu().empty()) return c;
    if (!first) first = c;
  }
  return first;
}

json ComponentsJson(const std::vector<std::string>& menus) {
  json list = json::array();
  for (const Component* c : ComponentRegistry::All()) list.push_back(ComponentJson(*c));
  const Component* main = MainComponent();
  return {{"main", main ? main->Name() : std::string()}, {"menus", menus}, {"components", std::move(list)}};
}

ApiReply HandleApiRequest(std::string_view method, std::string_view path, std::string_view body,
                          const std::vector<std::string>& menus) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view raw = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (raw.empty()) continue;
    std::string part;
    if (!PercentDecode(raw, part)) return Error(400, "bad escape in path");
    parts.push_back(std::move(part));
  }
  if (parts.size() < 2 || parts[0] != "api" || parts[1] != "components") return Error(404, "no such path");

  const bool get = method == "GET";
  if (parts.size() == 2) return get ? ApiReply{200, "application/json", JsonText(ComponentsJson(menus))} : Error(405, "use GET");
  Component* c = ComponentRegistry::Find(parts[2]);
  if (!c) return Error(404, "no such component: " + parts[2]);
  if (parts.size() == 3) return get ? ApiReply{200, "application/json", JsonText(ComponentJson(*c))} : Error(405, "use GET");
  if (parts.size() != 5) return Error(404, "no such path");
  if (method != "POST") return Error(405, "use POST");

  json request = body.empty() ? json::object() : json::parse(body, nullptr, false);
  if (request.is_discarded()) return Error(400, "body is not valid JSON");
  if (!request.is_object()) return Error(400, "body must be a JSON object");

  const std::string& kind = parts[3];
  if (kind == "switches") return SetSwitch(*c, parts[4], request);
  if (kind == "fields") return SetField(*c, parts[4], request);
  if (kind == "commands") return RunCommand(*c, parts[4], request);
  if (kind == "logs") return ClearLog(*c, parts[4], request);
  return Error(404, "no such path");
}

bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (in[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return true;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string name, value;
    if (!PercentDecode(pair.substr(0, eq), name, true)) continue;
    if (name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    if (PercentDecode(pair.substr(eq + 1), value, true)) return value;
  }
  return std::nullopt;
}

ConsoleFeed::ConsoleFeed(std::vector<std::string> menus) : menus_(std::move(menus)) { Poll(); }

std::string ConsoleFeed::Snapshot() const {
  json j = ComponentsJson(menus_);
  j["type"] = "snapshot";
  return JsonText(j);
}

std::string ConsoleFeed::Shape() {
  std::string out;
  for (const Component* c : ComponentRegistry::All()) {
    for (const std::string* text : {&c->Name(), &c->Title(), &c->Menu(), &c->MenuEntry()}) PutShape(out, *text);
    out += c->Visible() ? 'V' : 'H';
    PutShape(out, c->Kind());
    PutShape(out, c->DecodedBy());
    out += 'T';
    for (const auto& t : c->Tables()) {
      PutShape(out, t.name);
      for (const auto& column : t.columns) PutShape(out, column);
      out += ';';
    }
    out += 'S';
    for (const auto& s : c->Switches()) PutShape(out, s.name);
    out += 'F';
    for (const auto& f : c->Fields()) {
      PutShape(out, f.name);
      out += f.set ? 'w' : 'r';
    }
    out += 'N';
    for (const auto& n : c->Counters()) PutShape(out, n.name);
    out += 'C';
    for (const auto& m : c->Commands()) {
      PutShape(out, m.name);
      out += m.confirm ? 'q' : '-';
    }
    out += 'L';
    for (const auto& memo : c->Logs()) PutShape(out, memo->Name());
    out += 'H';
    for (const auto& h : c->Histograms()) PutShape(out, h.name);
    out += '|';
  }
  return out;
}

ConsoleFeed::State ConsoleFeed::Capture(const Component& c) {
  State s;
  for (const auto& n : c.Counters()) s.counters.push_back(CounterValue(n));
  for (const auto& w : c.Switches()) s.switches.emplace_back(SwitchValue(w), SwitchEnabled(w));
  for (const auto& f : c.Fields()) s.fields.push_back(FieldValue(f));
  for (const auto& m : c.Commands()) s.commands.push_back(CommandEnabled(m));
  for (const auto& memo : c.Logs()) s.logs.push_back({memo->Added(), memo->Clears()});
  for (const auto& t : c.Tables()) s.tables.push_back(TableRows(t));
  for (const auto& h : c.Histograms()) s.histograms.push_back(h.histogram->Count());
  return s;
}

std::optional<std::string> ConsoleFeed::Poll() {
  const auto& all = ComponentRegistry::All();
  std::string shape = Shape();
  if (shape != shape_) {
    shape_ = std::move(shape);
    states_.clear();
    for (const Component* c : all) states_.push_back(Capture(*c));
    return Snapshot();
  }

  json changes = json::array();
  for (size_t i = 0; i < all.size(); ++i) {
    const Component& c = *all[i];
    State now = Capture(c);
    State& was = states_[i];
    json change = json::object();
    for (size_t k = 0; k < now.counters.size(); ++k)
      if (!SameValue(now.counters[k], was.counters[k])) change["counters"].push_back({k, now.counters[k]});
    for (size_t k = 0; k < now.switches.size(); ++k)
      if (now.switches[k] != was.switches[k])
        change["switches"].push_back({k, now.switches[k].first, now.switches[k].second});
    for (size_t k = 0; k < now.fields.size(); ++k)
      if (now.fields[k] != was.fields[k]) {
        change["fields"].push_back({k, now.fields[k]});
        if (std::string real = RealPath(now.fields[k]); !real.empty()) change["fields"].back().push_back(std::move(real));
      }
    for (size_t k = 0; k < now.commands.size(); ++k)
      if (now.commands[k] != was.commands[k]) change["commands"].push_back({k, static_cast<bool>(now.commands[k])});
    for (size_t k = 0; k < now.logs.size(); ++k) {
      const LogMark& a = was.logs[k];
      const LogMark& b = now.logs[k];
      const TFrameMemo& memo = *c.Logs()[k];
      // A view cleared in between (or replaced) is sent whole; otherwise only its new lines.
      if (b.clears != a.clears || b.added < a.added)
        change["logs"].push_back({k, true, LinesJson(memo, memo.Lines().size()), b.added});
      else if (b.added > a.added)
        change["logs"].push_back({k, false, LinesJson(memo, static_cast<size_t>(b.added - a.added)), b.added});
    }
    for (size_t k = 0; k < now.tables.size(); ++k) {
      // Only the rows that differ, plus the row count so the page drops rows that left.
      const auto& rows = now.tables[k];
      const auto& old = was.tables[k];
      json changed = json::array();
      for (size_t r = 0; r < rows.size(); ++r)
        if (r >= old.size() || rows[r] != old[r]) changed.push_back({r, rows[r]});
      if (!changed.empty() || rows.size() != old.size()) change["tables"].push_back({k, rows.size(), std::move(changed)});
    }
    // A histogram that took observations is sent whole (fifteen buckets).
    for (size_t k = 0; k < now.histograms.size(); ++k)
      if (now.histograms[k] != was.histograms[k]) change["histograms"].push_back({k, HistogramJson(c.Histograms()[k])});
    if (!change.empty()) {
      change["c"] = i;
      change["name"] = c.Name();
      changes.push_back(std::move(change));
    }
    was = std::move(now);
  }
  if (changes.empty()) return std::nullopt;
  return JsonText({{"type", "update"}, {"changes", std::move(changes)}});
}
