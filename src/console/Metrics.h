#pragma once
// The Prometheus text of /metrics: one family per measure, with labels for
// what varies (which feed, link, parser, message code), plus what every
// exporter carries (process_*, build info, free space of the data root).
#include <string>
#include <string_view>
#include <vector>

#include "support/SnakeCase.h"

class Component;

// Collects samples by family so each family is written once, with its HELP
// and TYPE, whatever order the samples arrive in. Samples without a value
// (NaN) are left out: an absent series, never a "NaN" one.
class MetricsWriter {
 public:
  // type: "counter", "gauge" or "histogram". The first call names the family's help and type.
  void Add(std::string_view family, std::string_view type, std::string_view help, std::string_view labels,
           double value);
  // A whole histogram family's samples ("_bucket", "_sum", "_count" lines), written as given.
  void AddRaw(std::string_view family, std::string_view type, std::string_view help, std::string_view lines);
  std::string Text() const;

 private:
  struct Family {
    std::string name, type, help, samples;
  };
  Family& Find(std::string_view family, std::string_view type, std::string_view help);
  std::vector<Family> families_;
};

// A label pair, its value escaped: label="value".
std::string MetricLabel(std::string_view name, std::string_view value);
// A number as the text format writes it (NaN and infinities included).
std::string MetricValue(double v);

// Where a component's counters go: the family prefix (tickora_<role>_) and
// the label naming the instance ("" for a component there is one of).
struct MetricSubject {
  std::string role, label, value;
};
MetricSubject SubjectOf(const Component& c);

// The whole /metrics body.
std::string MetricsText();
