#pragma once
// The operator surface every long-lived component carries: switches, fields,
// counters, commands and log views. The console renders these generically.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "support/FrameMemo.h"
#include "support/Histogram.h"

class Component {
 public:
  struct Switch {
    std::string name;
    std::function<bool()> get;
    std::function<void(bool)> set;
    std::function<bool()> enabled;  // unset: always enabled
  };
  struct Field {
    std::string name;
    std::function<std::string()> get;
    std::function<void(const std::string&)> set;  // unset: read-only
  };
  // A level goes up and down (users connected); a total only grows over the
  // run (bytes sent, errors), which is how /metrics types it.
  enum class CounterKind { Level, Total };
  // What /metrics shows of a counter, said where the counter is declared, so
  // a renamed counter keeps its series. Left at the kind alone, the family is
  // the name in snake case, with "_total" for a total.
  struct Metric {
    CounterKind kind = CounterKind::Level;
    std::string family;              // after "tickora_<role>_"
    double scale = 1;                // to base units (MB shown, bytes served)
    std::string label, label_value;  // one label more: the code of "Msg 6501"
    bool exported = true;            // false: the panel only

    Metric(CounterKind k = CounterKind::Level) : kind(k) {}
    static Metric Total(std::string family, double scale = 1);
    static Metric Level(std::string family, double scale = 1);
    static Metric PanelOnly(CounterKind kind = CounterKind::Level);
    Metric Labelled(std::string name, std::string value) &&;
  };
  struct Counter {
    std::string name;
    std::function<double()> get;
    CounterKind kind = CounterKind::Level;
    Metric metric;
    // A rate's last samples, oldest first (null for other counters), so a
    // page opened mid-day draws the last ten minutes at once.
    const std::deque<double>* history = nullptr;
  };
  static constexpr size_t kRateHistory = 600;  // one sample a second
  struct Histogram {
    std::string name;
    const THistogram* histogram;
  };
  struct Command {
    std::string name;
    std::function<void()> run;
    std::function<std::string()> confirm;  // question asked first; unset: none
    std::function<bool()> enabled;
  };
  // Rows the console shows as a sortable table (the clients of the server):
  // a fixed list of columns, each row one text per column.
  struct Table {
    std::string name;
    std::vector<std::string> columns;
    std::function<std::vector<std::vector<std::string>>()> rows;
  };
  enum class CommandResult { Done, NeedsConfirmation, Unknown, Disabled, Failed };

  Component(std::string name, std::string title);
  virtual ~Component();
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Title() const { return title_; }
  void SetTitle(std::string title) { title_ = std::move(title); }
  // Where the operator finds the component: a menu and an entry in it.
  const std::string& Menu() const { return menu_; }
  const std::string& MenuEntry() const { return menu_entry_; }
  void SetMenu(std::string menu, std::string entry) { menu_ = std::move(menu); menu_entry_ = std::move(entry); }
  // The component's class, so the console can group like components ("" when unset).
  const std::string& Kind() const { return kind_; }
  void SetKind(std::string kind) { kind_ = std::move(kind); }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  // The part of the server a component there is one of stands for on
  // /metrics ("store": tickora_store_...). Unset, /metrics works it out from
  // the component's kind and name, with the name as a label.
  const std::string& MetricRole() const { return metric_role_; }
  void SetMetricRole(std::string role) { metric_role_ = std::move(role); }
  // The component that decodes what this one receives (a feed connection's
  // parser), so the console shows the parser's errors on the connection's row.
  const std::string& DecodedBy() const { return decoded_by_; }
  void SetDecodedBy(std::string component) { decoded_by_ = std::move(component); }

  // Works out every rate declared with AddRate from its total's change since
  // the last sample; called about once a second from the event loop. A call
  // sooner than 0.9 s after the last one leaves the rates as they are.
  static void SampleRates(double now_seconds);

  const std::vector<Switch>& Switches() const { return switches_; }
  const std::vector<Field>& Fields() const { return fields_; }
  const std::vector<Counter>& Counters() const { return counters_; }
  const std::vector<Histogram>& Histograms() const { return histograms_; }
  const std::vector<Command>& Commands() const { return commands_; }
  const std::vector<std::unique_ptr<TFrameMemo>>& Logs() const { return logs_; }
  const std::vector<Table>& Tables() const { return tables_; }

  // Operator actions; names compare without case. An error inside is caught
  // and written to the component's first log view.
  bool SetSwitch(const std::string& name, bool value, std::string* error = nullptr);
  bool SetField(const std::string& name, const std::string& value, std::string* error = nullptr);
  CommandResult RunCommand(const std::string& name, bool confirmed, std::string* message = nullptr);
  bool HasSwitch(const std::string& name) const;

  // The first log view, made on demand: every component has one.
  TFrameMemo& Log();

 public:
  // Declaring the surface: the component's constructor, and frames embedded
  // in it (a dump-file control adds its own switch, field and command).
  void AddSwitch(std::string name, std::function<bool()> get, std::function<void(bool)> set,
                 std::function<bool()> enabled = {});
  // A switch over a plain bool member.
  void AddSwitch(std::string name, bool& value, std::function<void(bool)> on_change = {});
  void AddField(std::string name, std::function<std::string()> get,
                std::function<void(const std::string&)> set = {});
  // The metric may be a kind alone (CounterKind::Total) or a whole description.
  void AddCounter(std::string name, std::function<double()> get, Metric metric = {});
  // A counter over a plain number member (a lambda goes to the overload above).
  template <typename T>
    requires std::is_arithmetic_v<T>
  void AddCounter(std::string name, const T& value, Metric metric = {}) {
    AddCounter(std::move(name), std::function<double()>([&value] { return static_cast<double>(value); }),
               std::move(metric));
  }
  // A histogram (its owner keeps it alive). Its count, p50, p99, p99.9 (as
  // bucket bounds) and maximum also show as counters named after it, on the
  // panel only: /metrics has the histogram itself.
  void AddHistogram(std::string name, const THistogram& histogram);
  // A per-second rate of a total that only grows (a fall, as on a reset,
  // reads as 0), shown as a counter and refreshed by SampleRates. Not in
  // /metrics: whoever reads the total works out a better rate.
  void AddRate(std::string name, std::function<double()> total);
  template <typename T>
    requires std::is_arithmetic_v<T>
  void AddRate(std::string name, const T& total) {
    AddRate(std::move(name), std::function<double()>([&total] { return static_cast<double>(total); }));
  }
  void AddCommand(std::string name, std::function<void()> run, std::function<std::string()> confirm = {},
                  std::function<bool()> enabled = {});
  TFrameMemo& AddLog(std::string name);
  void AddTable(std::string name, std::vector<std::string> columns,
                std::function<std::vector<std::vector<std::string>>()> rows);

 private:
  void Report(const std::string& what);

  struct Rate {
    std::function<double()> total;
    double last_total = 0, last_time = 0;
    std::deque<double> history;  // the per-second values, the newest last (empty: never sampled)
  };

  std::string name_, title_, menu_, menu_entry_, kind_, decoded_by_, metric_role_;
  bool visible_ = true;
  std::vector<Switch> switches_;
  std::vector<Field> fields_;
  std::vector<Counter> counters_;
  std::vector<Histogram> histograms_;
  std::vector<Command> commands_;
  std::vector<std::unique_ptr<TFrameMemo>> logs_;
  std::vector<Table> tables_;
  std::vector<std::unique_ptr<Rate>> rates_;  // counters point at them
};

// Every live component, in creation order. Components enter on construction
// and leave on destruction.
class ComponentRegistry {
 public:
  static const std::vector<Component*>& All();
  static Component* Find(const std::string& name);

 private:
  friend class Component;
  static std::vector<Component*>& List();
};

bool SameText(const std::string& a, const std::string& b);

// An operator's number for a field: the whole text must be an integer within
// [min, max]; otherwise throws with a message saying what is accepted.
int FieldNumber(const std::string& text, int min, int max);
