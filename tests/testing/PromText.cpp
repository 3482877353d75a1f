/*
 * Parses Prometheus text exposition into families and samples and records every rule it finds
 * broken in errors, without stopping. Lines are handled in order while current tracks the family
 * whose block is open, closed the families whose block has ended, and series the name and label
 * sets already seen. A histogram's _bucket, _sum and _count samples are filed under the histogram.
 * PromtoolPath and RunPromtool run the external promtool, if installed, with the given input as
 * stdin.
 */
#include "testing/PromText.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "testing/TempDir.h"

namespace {

// Metric names may contain colons, but label names may not.
const std::regex kName("[a-zA-Z_:][a-zA-Z0-9_:]*");
const std::regex kLabel("[a-zA-Z_][a-zA-Z0-9_]*");

bool ValidValue(const std::string& v) {
  if (v == "NaN" || v == "+Inf" || v == "-Inf") return true;
  char* end = nullptr;
  std::strtod(v.c_str(), &end);
  // strtod must use up the whole string. The empty string is rejected explicitly.
  return !v.empty() && end && *end == '\0';
}

// The family a sample belongs to: a histogram's _bucket/_sum/_count lines
// belong to the histogram's name.
std::string FamilyOf(const std::string& sample, const std::map<std::string, PromFamily>& families) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    // For "req_bucket" with a histogram family "req" the result is "req". If "req" is a counter,
    // the sample keeps its own name.
    if (sample.size() > s.size() && sample.compare(sample.size() - s.size(), s.size(), s) == 0) {
      auto it = families.find(sample.substr(0, sample.size() - s.size()));
      if (it != families.end() && it->second.type == "histogram") return it->first;
    }
  }
  return sample;
}

}  // namespace

PromText ParsePromText(const std::string& text) {
  PromText out;
  std::set<std::string> series, closed;
  std::string current;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // Each error carries the 1-based line number and the raw line, and parsing continues.
  auto fail = [&](const std::string& why) { out.errors.push_back("line " + std::to_string(number) + ": " + why + ": " + line); };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    if (line.rfind("# ", 0) == 0) {
      std::istringstream words(line.substr(2));
      std::string keyword, name, rest;
      words >> keyword >> name;
      std::getline(words, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      // Other "# " comments are ignored and do not change the open family.
      if (keyword != "HELP" && keyword != "TYPE") continue;
      if (!std::regex_match(name, kName)) fail("bad family name");
      // Moving to a new name closes the previous block; a name that comes back after that is an
      // error.
      if (name != current) {
        if (closed.count(name)) fail("family declared twice");
        if (!current.empty()) closed.insert(current);
        current = name;
      }
      PromFamily& f = out.families[name];
      if (keyword == "HELP") {
        if (!f.help.empty()) fail("second HELP");
        if (rest.empty()) fail("empty HELP");
        f.help = rest;
      } else {
        if (!f.type.empty()) fail("second TYPE");
        if (!f.samples.empty()) fail("TYPE after samples");
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.count(rest)) fail("unknown type");
        f.type = rest;
      }
      continue;
    }
    // A '#' not followed by a space is a plain comment.
    if (line[0] == '#') continue;
    PromSample s;
    size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    s.name = line.substr(0, at);
    if (!std::regex_match(s.name, kName)) fail("bad sample name");
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        size_t eq = line.find('=', at);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          fail("bad label");
          break;
        }
        const std::string label = line.substr(at, eq - at);
        if (!std::regex_match(label, kLabel)) fail("bad label name");
        std::string value;
        size_t i = eq + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\') {
            if (++i >= line.size()) break;
            if (line[i] == 'n') value += '\n';
            else if (line[i] == '\\' || line[i] == '"') value += line[i];
            else fail("bad escape");
          } else {
            value += line[i];
          }
        }
        if (i >= line.size()) {
          fail("unclosed label value");
          break;
        }
        if (!s.labels.emplace(label, value).second) fail("label twice");
        at = i + 1;
        // Skipping one comma also accepts a trailing comma before '}'.
        if (at < line.size() && line[at] == ',') ++at;
      }
      if (at >= line.size()) {
        fail("unclosed labels");
        continue;
      }
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') {
      fail("no value");
      continue;
    }
    std::istringstream rest(line.substr(at + 1));
    // Only the first word is kept, so a trailing timestamp is ignored.
    rest >> s.value;
    if (!ValidValue(s.value)) fail("bad value");
    const std::string family = FamilyOf(s.name, out.families);
    // HELP or TYPE is what opens a block, so a sample before any of them, or after its family's
    // block was left, fails here.
    if (family != current) fail("sample outside its family's block (no TYPE before it)");
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "|" + k + "=" + v;
    if (!series.insert(key).second) fail("series twice");
    // operator[] creates a family for an undeclared name, which the final loop then reports as
    // missing TYPE.
    out.families[family].samples.push_back(std::move(s));
  }
  for (const auto& [name, f] : out.families)
    if (f.type.empty()) out.errors.push_back(name + ": no TYPE");
  return out;
}

std::string PromtoolPath() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const std::string path = std::string(dir) + "/promtool";
    // The first executable one in this order wins; "" means promtool is not installed.
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::pair<int, std::string> RunPromtool(const std::vector<std::string>& args, const std::string& input) {
  TempDir dir;
  const std::string in = dir.Path() + "/in", out = dir.Path() + "/out";
  WriteFileText(in, input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The input reaches promtool as stdin from a file, and its stdout and stderr are both written
    // to out.
    std::freopen(in.c_str(), "r", stdin);
    std::freopen(out.c_str(), "w", stdout);
    ::dup2(::fileno(stdout), 2);
    std::vector<std::string> argv_text = {PromtoolPath()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal death is reported as -1; a failed exec, including an empty promtool path, gives 127.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileText(out)};
}
