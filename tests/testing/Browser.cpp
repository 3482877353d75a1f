/*
 * Starts a headless Chromium with its DevTools protocol on a pipe pair, then drives one page
 * through JSON requests that each end in a NUL byte. The constructor spawns the browser in its own
 * process group under a fresh temp directory, and the destructor kills that group and removes the
 * directory. Call writes a numbered request and reads replies through ReadMessage until the reply
 * with the same id arrives. Open creates and attaches the page session on its first use, and Eval,
 * WaitFor and Screenshot then send requests into that session. Any failure comes back as a false
 * result or an {"error": ...} object, never as an exception.
 */
#include "testing/Browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Passed to posix_spawn so Chromium inherits this process's environment.
extern char** environ;

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Every valid character adds 6 bits, and a byte is emitted whenever 8 or more bits are pending:
// after four characters (24 bits) three bytes are out. The first character leaves 6 bits, the
// second 12, so one byte is emitted and 4 bits stay, and so on. Padding '=' and any other
// character outside the alphabet are skipped.
std::string DecodeBase64(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Only the lowest bits+8 bits of acc are read, so the older bits shifted above them do not
      // matter.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

bool Browser::Available() { return ::access(kChromium, X_OK) == 0; }

Browser::Browser(int width, int height) : width_(width), height_(height) {
  // On any early return pid_ stays -1, so Running() is false and every Call answers {"error": "no
  // browser"}.
  if (!Available()) return;
  char tmpl[] = "/tmp/tickora-browser-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  dir_ = tmpl;
  int in[2], out[2];  // in: we write, Chromium reads fd 3; out: Chromium writes fd 4
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> args = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
                                   "--user-data-dir=" + dir_ + "/profile",
                                   "--window-size=" + std::to_string(width_) + "," + std::to_string(height_),
                                   "--remote-debugging-pipe", "about:blank"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Chromium's --remote-debugging-pipe reads commands on fd 3 and writes replies on fd 4.
  posix_spawn_file_actions_adddup2(&files, in[0], 3);
  posix_spawn_file_actions_adddup2(&files, out[1], 4);
  const std::string log = dir_ + "/chromium.log";
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group whose id is its pid; the destructor's
  // kill(-pid_) relies on this to reach Chromium's helper processes too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kChromium, &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  ::fcntl(to_, F_SETFD, FD_CLOEXEC);
  ::fcntl(from_, F_SETFD, FD_CLOEXEC);
  // The pipe ends are kept even when the spawn failed, so the destructor still closes them.
  if (rc == 0) pid_ = pid;
}

Browser::~Browser() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    // Its helpers live in the process group started for it.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string Browser::Log() const {
  std::ifstream f(dir_ + "/chromium.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Bytes after the first NUL stay in pending_ for the next call. A message that is not valid JSON
// is consumed and reported as false.
bool Browser::ReadMessage(json& out, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      out = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      return !out.is_discarded();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{from_, POLLIN, 0};
    // A poll timeout or error loops back to the deadline check rather than returning here.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(from_, buf, sizeof buf);
    // End of file or a read error means the browser is gone.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

json Browser::Call(const std::string& method, json params, bool in_page) {
  if (pid_ <= 0) return {{"error", "no browser"}};
  json request = {{"id", ++next_id_}, {"method", method}, {"params", std::move(params)}};
  // With flatten set in Open, page commands are sent on the browser pipe and routed by this
  // sessionId. Target commands pass in_page false and go to the browser itself.
  if (in_page && !session_.empty()) request["sessionId"] = session_;
  std::string text = request.dump();
  text += '\0';
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
    if (n <= 0) return {{"error", "pipe closed"}};
    done += static_cast<size_t>(n);
  }
  json message;
  // Each message gets its own 30 s, so a steady flow of events can keep this loop waiting longer.
  while (ReadMessage(message, 30s)) {
    // Events of the page arrive in between; only our answer ends the wait.
    if (message.value("id", -1) == next_id_) return message;
  }
  return {{"error", "no answer to " + method}};
}

bool Browser::Open(const std::string& url) {
  if (session_.empty()) {
    const json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
    const std::string id = target["result"].value("targetId", "");
    if (id.empty()) return false;
    const json attached = Call("Target.attachToTarget", {{"targetId", id}, {"flatten", true}}, false);
    session_ = attached["result"].value("sessionId", "");
    if (session_.empty()) return false;
    // Runs once per Browser, because later calls find session_ already set.
    Call("Page.enable", json::object());
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", width_}, {"height", height_}, {"deviceScaleFactor", 1}, {"mobile", false}});
  }
  const json r = Call("Page.navigate", {{"url", url}});
  if (!r.contains("result") || r["result"].contains("errorText")) return false;
  return WaitFor("document.readyState === 'complete'");
}

json Browser::Eval(const std::string& expression) {
  const json r = Call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!r.contains("result")) return {{"exception", r.value("error", json("no result")).dump()}};
  const json& result = r["result"];
  if (result.contains("exceptionDetails")) return {{"exception", result["exceptionDetails"].dump()}};
  // returnByValue makes the value come back as JSON. An undefined result has no "value" and yields
  // null.
  return result["result"].value("value", json());
}

bool Browser::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The !! turns any truthy value into true. An exception object is not a boolean, so the loop
    // keeps polling.
    const json v = Eval("!!(" + expression + ")");
    if (v.is_boolean() && v.get<bool>()) return true;
    // The time is checked after the evaluation, so even a zero timeout evaluates once.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

bool Browser::Screenshot(const std::string& png_path) {
  const json r = Call("Page.captureScreenshot", {{"format", "png"}});
  if (!r.contains("result")) return false;
  const std::string png = DecodeBase64(r["result"].value("data", ""));
  if (png.empty()) return false;
  std::ofstream f(png_path, std::ios::binary);
  f << png;
  // Reports whether the stream took every byte.
  return static_cast<bool>(f);
}
