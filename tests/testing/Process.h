#pragma once
// Whole-process test helpers: start a real program, read what it prints,
// talk HTTP to it over loopback, wait for it to end.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

std::string ProgramPath(const std::string& name);  // build/bin/<name>

class ChildProcess {
 public:
  // stdout and stderr go to log_file.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& log_file);
  ~ChildProcess();  // kills the process if it still runs

  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits for the process to end; the exit status, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  std::string Output() const;
  // Waits until the output holds `count` lines containing `text`; returns the last such line.
  std::optional<std::string> WaitForLine(const std::string& text, std::chrono::milliseconds timeout, int count = 1);

 private:
  pid_t pid_ = -1;
  std::string log_file_;
  std::optional<int> status_;
};

struct HttpReply {
  int status = 0;
  std::string body;
};
// One request on a new loopback connection; status 0 when nothing answered.
HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::vector<std::string>& headers = {});

// Number of running processes whose command line contains the text.
int CountProcessesWith(const std::string& text);

// User and system CPU seconds of a process, or of one of its threads when
// tid is given; -1 when it cannot be read.
double CpuSeconds(pid_t pid, pid_t tid = 0);

// Polls the condition until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
