#include "support/Component.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <exception>

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int FieldNumber(const std::string& text, int min, int max) {
  size_t begin = text.find_first_not_of(" \t"), end = text.find_last_not_of(" \t");
  const std::string t = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
  long long value = 0;
  const auto [rest, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || rest != t.data() + t.size() || value < min || value > max)
    throw std::runtime_error("\"" + text.substr(0, 32) + "\" is not a whole number from " + std::to_string(min) + " to " +
                             std::to_string(max));
  return static_cast<int>(value);
}

std::vector<Component*>& ComponentRegistry::List() {
  static std::vector<Component*> list;
  return list;
}

const std::vector<Component*>& ComponentRegistry::All() { return List(); }

Component* ComponentRegistry::Find(const std::string& name) {
  for (Component* c : List())
    if (SameText(c->Name(), name)) return c;
  return nullptr;
}

Component::Component(std::string name, std::string title) : name_(std::move(name)), title_(std::move(title)) {
  ComponentRegistry::List().push_back(this);
}

Component::~Component() {
  auto& list = ComponentRegistry::List();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

TFrameMemo& Component::Log() {
  if (logs_.empty()) logs_.push_back(std::make_unique<TFrameMemo>("Log"));
  return *logs_.front();
}

TFrameMemo& Component::AddLog(std::string name) {
  logs_.push_back(std::make_unique<TFrameMemo>(std::move(name)));
  return *logs_.back();
}

void Component::AddTable(std::string name, std::vector<std::string> columns,
                         std::function<std::vector<std::vector<std::string>>()> rows) {
  tables_.push_back({std::move(name), std::move(columns), std::move(rows)});
}

void Component::AddSwitch(std::string name, std::function<bool()> get, std::function<void(bool)> set,
                          std::function<bool()> enabled) {
  switches_.push_back({std::move(name), std::move(get), std::move(set), std::move(enabled)});
}

void Component::AddSwitch(std::string name, bool& value, std::function<void(bool)> on_change) {
  AddSwitch(
      std::move(name), [&value] { return value; },
      [&value, on_change](bool v) {
        value = v;
        if (on_change) on_change(v);
      });
}

void Component::AddField(std::string name, std::function<std::string()> get,
                         std::function<void(const std::string&)> set) {
  fields_.push_back({std::move(name), std::move(get), std::move(set)});
}

Component::Metric Component::Metric::Total(std::string family, double scale) {
  Metric m(CounterKind::Total);
  m.family = std::move(family);
  m.scale = scale;
  return m;
}

Component::Metric Component::Metric::Level(std::string family, double scale) {
  Metric m(CounterKind::Level);
  m.family = std::move(family);
  m.scale = scale;
  return m;
}

Component::Metric Component::Metric::PanelOnly(CounterKind kind) {
  Metric m(kind);
  m.exported = false;
  return m;
}

Component::Metric Component::Metric::Labelled(std::string name, std::string value) && {
  label = std::move(name);
  label_value = std::move(value);
  return std::move(*this);
}

void Component::AddCounter(std::string name, std::function<double()> get, Metric metric) {
  const CounterKind kind = metric.kind;
  counters_.push_back({std::move(name), std::move(get), kind, std::move(metric)});
}

void Component::AddHistogram(std::string name, const THistogram& histogram) {
  const THistogram* h = &histogram;
  const Metric panel_only = Metric::PanelOnly();
  AddCounter(name + " count", [h] { return static_cast<double>(h->Count()); }, Metric::PanelOnly(CounterKind::Total));
  AddCounter(name + " p50 us", [h] { return static_cast<double>(h->QuantileBoundUs(0.50)); }, panel_only);
  AddCounter(name + " p99 us", [h] { return static_cast<double>(h->QuantileBoundUs(0.99)); }, panel_only);
  AddCounter(name + " p99.9 us", [h] { return static_cast<double>(h->QuantileBoundUs(0.999)); }, panel_only);
  AddCounter(name + " max us", [h] { return static_cast<double>(h->MaxUs()); }, panel_only);
  histograms_.push_back({std::move(name), h});
}

void Component::AddRate(std::string name, std::function<double()> total) {
  rates_.push_back(std::make_unique<Rate>());
  Rate* rate = rates_.back().get();
  rate->total = std::move(total);
  AddCounter(std::move(name), [rate] { return rate->history.empty() ? 0.0 : rate->history.back(); },
             Metric::PanelOnly());
  counters_.back().history = &rate->history;
}

void Component::SampleRates(double now_seconds) {
  for (Component* c : ComponentRegistry::All()) {
    for (auto& rate : c->rates_) {
      const bool first = rate->history.empty();
      if (!first && now_seconds - rate->last_time < 0.9) continue;
      double total = 0;
      try {
        total = rate->total();
      } catch (const std::exception&) {
        continue;  // the owner's getter failed; keep the last rate
      }
      if (!std::isfinite(total)) continue;
      // A tenth is as fine as anyone reads a rate, and fewer digits change per push.
      rate->history.push_back(!first && total > rate->last_total
                                  ? std::round(10 * (total - rate->last_total) / (now_seconds - rate->last_time)) / 10
                                  : 0.0);
      if (rate->history.size() > kRateHistory) rate->history.pop_front();
      rate->last_total = total;
      rate->last_time = now_seconds;
    }
  }
}

void Component::AddCommand(std::string name, std::function<void()> run, std::function<std::string()> confirm,
                           std::function<bool()> enabled) {
  commands_.push_back({std::move(name), std::move(run), std::move(confirm), std::move(enabled)});
}

bool Component::HasSwitch(const std::string& name) const {
  return std::any_of(switches_.begin(), switches_.end(), [&](const Switch& s) { return SameText(s.name, name); });
}

void Component::Report(const std::string& what) { Log().AddStamped(what); }

bool Component::SetSwitch(const std::string& name, bool value, std::string* error) {
  for (auto& s : switches_) {
    if (!SameText(s.name, name)) continue;
    if (s.enabled && !s.enabled()) {
      if (error) *error = "switch is disabled";
      return false;
    }
    try {
      if (s.set) s.set(value);
      return true;
    } catch (const std::exception& e) {
      Report(s.name + ": " + e.what());
      if (error) *error = e.what();
      return false;
    }
  }
  if (error) *error = "no such switch";
  return false;
}

bool Component::SetField(const std::string& name, const std::string& value, std::string* error) {
  for (auto& f : fields_) {
    if (!SameText(f.name, name)) continue;
    if (!f.set) {
      if (error) *error = "field is read-only";
      return false;
    }
    try {
      f.set(value);
      return true;
    } catch (const std::exception& e) {
      Report(f.name + ": " + e.what());
      if (error) *error = e.what();
      return false;
    }
  }
  if (error) *error = "no such field";
  return false;
}

Component::CommandResult Component::RunCommand(const std::string& name, bool confirmed, std::string* message) {
  for (auto& c : commands_) {
    if (!SameText(c.name, name)) continue;
    if (c.enabled && !c.enabled()) return CommandResult::Disabled;
    if (c.confirm && !confirmed) {
      if (message) *message = c.confirm();
      return CommandResult::NeedsConfirmation;
    }
    try {
      if (c.run) c.run();
      return CommandResult::Done;
    } catch (const std::exception& e) {
      Report(c.name + ": " + e.what());
      if (message) *message = e.what();
      return CommandResult::Failed;
    }
  }
  return CommandResult::Unknown;
}
