#pragma once
// Headless Chromium driven over the DevTools protocol on a pipe (fds 3 and 4,
// messages ending in NUL): open a page, run script in it, take screenshots.
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

class Browser {
 public:
  static constexpr const char* kChromium = "/usr/bin/chromium";
  static bool Available();

  Browser(int width = 1400, int height = 1000);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool Running() const { return pid_ > 0; }
  // Opens the address in the page (a new page on the first call) and waits for its load.
  bool Open(const std::string& url);
  // The value of the expression (a promise is awaited); a thrown error comes back
  // as {"exception": text}.
  nlohmann::json Eval(const std::string& expression);
  // Evaluates the expression until it is truthy or the timeout passes.
  bool WaitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Screenshot(const std::string& png_path);
  std::string Log() const;

 private:
  nlohmann::json Call(const std::string& method, nlohmann::json params, bool in_page = true);
  bool ReadMessage(nlohmann::json& out, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 0;
  std::string session_;
  std::string pending_;
  std::string dir_;
  int width_, height_;
};
