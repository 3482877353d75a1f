#pragma once
// A real tickora process for whole-process tests: started on a data root
// with an ephemeral console, its client port read from what it prints, its
// components read and switched through the console.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/Process.h"

class TickoraProcess {
 public:
  // Starts at once; args follow "--root ROOT --console 127.0.0.1:0".
  TickoraProcess(std::string root, std::vector<std::string> args);
  // Starts again on the same root with the same arguments (after Kill).
  void Start();
  void Kill();

  int Port() const { return port_; }
  uint16_t Console() const { return static_cast<uint16_t>(console_); }
  ChildProcess& Process() { return *process_; }

  nlohmann::json Component(const std::string& name);
  std::string Field(const std::string& component, const std::string& field);
  double Counter(const std::string& component, const std::string& counter);  // -1 when absent
  std::vector<std::string> Lines(const std::string& component, const std::string& view);
  // How many lines of the view hold the text.
  size_t LinesWith(const std::string& component, const std::string& view, const std::string& text);
  // The HTTP status of the switch request; names are URL-encoded by the caller.
  int SetSwitch(const std::string& component_in_url, const std::string& name_in_url, bool on);

 private:
  std::string root_;
  std::vector<std::string> args_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  int console_ = 0;
  int runs_ = 0;
};

// The console port a tickora process prints as it starts; 0 when it prints
// none within 20 seconds.
uint16_t ConsolePort(ChildProcess& process);

// "tickora settings set NAME VALUE --root ROOT", checked to succeed.
void SetSetting(const std::string& root, const std::string& name, const std::string& value);
// The value "tickora settings get NAME --root ROOT" prints; empty when unset.
std::string GetSetting(const std::string& root, const std::string& name);

// "tickora-feedsim masters --root ROOT", checked to succeed.
void WriteDemoMasters(const std::string& root);
// Points the connection's UDP receive ("NAMEUdpRPort", opened at start) at a
// free loopback port; the port.
int OpenFeedPort(const std::string& root, const std::string& connection);

// Every exchange's feed connection and the simulator that feeds it.
struct ExchangeFeed {
  const char* connection;
  const char* feed;  // tickora-feedsim's command
};
extern const std::vector<ExchangeFeed> kEveryExchangeFeed;
// Opens every feed's UDP port in the root's settings (before the server
// starts); start the simulators with StartFeedSims once it runs.
std::vector<int> OpenEveryFeedPort(const std::string& root);
// Feed i's simulator command line: to the port at the rate (datagrams a
// second), NCDEX with the root's token file; callers may add options.
std::vector<std::string> FeedSimArgs(const std::string& root, size_t feed, int port, double rate);
// One simulator per feed at the rate (datagrams a second), each to its port.
std::vector<std::unique_ptr<ChildProcess>> StartFeedSims(const std::string& root, const std::vector<int>& ports,
                                                         int rate);
