#include "testing/ServerProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "testing/TempDir.h"
#include "testing/Udp.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

int Number(const std::optional<std::string>& line, const std::regex& re) {
  std::smatch m;
  if (!line || !std::regex_search(*line, m, re)) return 0;
  return std::stoi(m[1]);
}

}  // namespace

TickoraProcess::TickoraProcess(std::string root, std::vector<std::string> args)
    : root_(std::move(root)), args_(std::move(args)) {
  Start();
}

void TickoraProcess::Start() {
  std::vector<std::string> all = {"--root", root_, "--console", "127.0.0.1:0"};
  all.insert(all.end(), args_.begin(), args_.end());
  process_ = std::make_unique<ChildProcess>(ProgramPath("tickora"), all, root_ + "/out" + std::to_string(++runs_) + ".log");
  port_ = Number(process_->WaitForLine("clients: port ", 20s), std::regex("port (\\d+)"));
  console_ = ConsolePort(*process_);
}

uint16_t ConsolePort(ChildProcess& process) {
  return static_cast<uint16_t>(Number(process.WaitForLine("console: http://127.0.0.1:", 20s), std::regex(":(\\d+)/")));
}

void TickoraProcess::Kill() {
  process_->Signal(SIGKILL);
  process_->Wait(10s);
}

json TickoraProcess::Component(const std::string& name) {
  const HttpReply r = HttpRequest(Console(), "GET", "/api/components");
  const json list = json::parse(r.body, nullptr, false);
  if (list.is_object())
    for (const auto& c : list["components"])
      if (c["name"] == name) return c;
  return {};
}

std::string TickoraProcess::Field(const std::string& component, const std::string& field) {
  const json c = Component(component);
  if (c.is_object())
    for (const auto& f : c["fields"])
      if (f["name"] == field) return f["value"].get<std::string>();
  return "?";
}

double TickoraProcess::Counter(const std::string& component, const std::string& counter) {
  const json c = Component(component);
  if (c.is_object())
    for (const auto& f : c["counters"])
      if (f["name"] == counter) return f["value"].get<double>();
  return -1;
}

std::vector<std::string> TickoraProcess::Lines(const std::string& component, const std::string& view) {
  std::vector<std::string> lines;
  const json c = Component(component);
  if (c.is_object())
    for (const auto& l : c["logs"])
      if (l["name"] == view)
        for (const auto& line : l["lines"]) lines.push_back(line.is_string() ? line.get<std::string>() : line.dump());
  return lines;
}

size_t TickoraProcess::LinesWith(const std::string& component, const std::string& view, const std::string& text) {
  size_t n = 0;
  for (const auto& l : Lines(component, view)) n += l.find(text) != std::string::npos;
  return n;
}

int TickoraProcess::SetSwitch(const std::string& component_in_url, const std::string& name_in_url, bool on) {
  return HttpRequest(Console(), "POST", "/api/components/" + component_in_url + "/switches/" + name_in_url,
                     on ? R"({"value":true})" : R"({"value":false})")
      .status;
}

void SetSetting(const std::string& root, const std::string& name, const std::string& value) {
  TempDir out;
  ChildProcess p(ProgramPath("tickora"), {"settings", "set", name, value, "--root", root}, out / "set.log");
  ASSERT_EQ(p.Wait(20s), 0) << p.Output();
}

std::string GetSetting(const std::string& root, const std::string& name) {
  TempDir out;
  ChildProcess p(ProgramPath("tickora"), {"settings", "get", name, "--root", root}, out / "get.log");
  if (p.Wait(20s) != 0) return {};
  // "type<TAB>name<TAB>value"
  std::string line = p.Output();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const size_t tab = line.rfind('\t');
  return tab == std::string::npos ? std::string{} : line.substr(tab + 1);
}

void WriteDemoMasters(const std::string& root) {
  TempDir out;
  ChildProcess p(ProgramPath("tickora-feedsim"), {"masters", "--root", root}, out / "masters.log");
  ASSERT_EQ(p.Wait(60s), 0) << p.Output();
}

int OpenFeedPort(const std::string& root, const std::string& connection) {
  const int port = FreeUdpPort();
  SetSetting(root, connection + "UdpRPort", std::to_string(port));
  SetSetting(root, connection + "UdpROpen", "1");
  return port;
}

const std::vector<ExchangeFeed> kEveryExchangeFeed = {{"NSE Cash", "nse-cash"}, {"NSE F&O", "nse-fo"},
                                                      {"NSE Cur Fut", "nse-cf"}, {"BSE", "bse"},
                                                      {"MCX", "mcx"},           {"NCDEX", "ncdex"}};

std::vector<int> OpenEveryFeedPort(const std::string& root) {
  std::vector<int> ports;
  for (const auto& f : kEveryExchangeFeed) ports.push_back(OpenFeedPort(root, f.connection));
  return ports;
}

std::vector<std::string> FeedSimArgs(const std::string& root, size_t feed, int port, double rate) {
  const std::string name = kEveryExchangeFeed[feed].feed;
  std::vector<std::string> args{name, "--port", std::to_string(port), "--rate", std::to_string(rate)};
  // The NCDEX simulator reads its tokens from the data root's token file when there is one.
  if (name == "ncdex") args.insert(args.end(), {"--root", root});
  return args;
}

std::vector<std::unique_ptr<ChildProcess>> StartFeedSims(const std::string& root, const std::vector<int>& ports,
                                                         int rate) {
  std::vector<std::unique_ptr<ChildProcess>> sims;
  for (size_t i = 0; i < kEveryExchangeFeed.size() && i < ports.size(); ++i) {
    const std::string feed = kEveryExchangeFeed[i].feed;
    sims.push_back(std::make_unique<ChildProcess>(ProgramPath("tickora-feedsim"), FeedSimArgs(root, i, ports[i], rate),
                                                  root + "/" + feed + ".log"));
  }
  return sims;
}
