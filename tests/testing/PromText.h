#pragma once
// A strict reader of the Prometheus text format, for checking /metrics: every
// family declared once with HELP and TYPE before its samples, names and
// labels as the format allows them, each series once.
#include <map>
#include <string>
#include <vector>

struct PromSample {
  std::string name;  // with its suffix (_bucket, _sum, _count for a histogram)
  std::map<std::string, std::string> labels;
  std::string value;  // as written
};

struct PromFamily {
  std::string help, type;
  std::vector<PromSample> samples;
};

struct PromText {
  std::map<std::string, PromFamily> families;
  std::vector<std::string> errors;  // empty when the text is well formed
};

PromText ParsePromText(const std::string& text);

// Where promtool is, "" when it is not installed.
std::string PromtoolPath();
// Runs "promtool ARGS" with the text on its stdin (when not empty): its exit
// status and what it printed.
std::pair<int, std::string> RunPromtool(const std::vector<std::string>& args, const std::string& input = "");
