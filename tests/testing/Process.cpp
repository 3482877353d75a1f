/*
 * Whole-program test helpers built on POSIX calls and /proc. ChildProcess forks and execs a
 * program with its output appended to a log file, reaps it without blocking, and caches the exit
 * status once reaped. WaitUntil is the shared polling loop behind Wait and WaitForLine.
 * HttpRequest sends one request to a loopback port and reads until the server closes the
 * connection. CountProcessesWith and CpuSeconds read /proc.
 */
#include "testing/Process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/TempDir.h"

// TICKORA_BIN_DIR must be defined at build time.
std::string ProgramPath(const std::string& name) { return std::string(TICKORA_BIN_DIR) + "/" + name; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log_file)
    : log_file_(log_file) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // If fork fails pid_ stays negative, so Running() is false and no signal is ever sent.
  pid_ = fork();
  if (pid_ == 0) {
    // Append mode lets several runs share one log without wiping earlier output.
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      ::close(fd);
    }
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; 127 marks a program that could not be started.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

bool ChildProcess::Running() {
  // A reaped child cannot be waited for again, so the cached status_ answers from then on.
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A signal death is encoded as 128 plus the signal number: SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  WaitUntil([this] { return !Running(); }, timeout);
  // status_ is still empty after a timeout, which gives nullopt.
  return status_;
}

void ChildProcess::Signal(int sig) {
  // Only a child that has not been reaped is signalled, so a pid that has already been reused is
  // never hit.
  if (Running()) ::kill(pid_, sig);
}

std::string ChildProcess::Output() const { return ReadFileText(log_file_); }

std::optional<std::string> ChildProcess::WaitForLine(const std::string& text, std::chrono::milliseconds timeout,
                                                     int count) {
  std::optional<std::string> found;
  WaitUntil(
      [&] {
        // Each poll rereads the whole log. found is set on any match, so after a timeout with
        // fewer than count matches it still holds the last match; it is nullopt only when nothing
        // matched.
        std::istringstream in(Output());
        std::string line;
        int seen = 0;
        while (std::getline(in, line))
          if (line.find(text) != std::string::npos) {
            ++seen;
            found = line;
          }
        return seen >= count;
      },
      timeout);
  return found;
}

HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::string>& headers) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  // Reads give up after 5 s, so a server that never closes cannot hang the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  // Connection: close lets the reply end at the server's close, which the read loop below relies
  // on.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return reply;
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12) return reply;
  // For "HTTP/1.1 200 OK" the status digits start at index 9, so atoi gives 200. The size check
  // keeps that offset inside the text.
  reply.status = std::atoi(raw.c_str() + 9);
  const auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return reply;
  std::string head = raw.substr(0, split);
  std::string rest = raw.substr(split + 4);
  // Chunked bodies are joined.
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string out;
    size_t pos = 0;
    while (pos < rest.size()) {
      const auto eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      // For "5\r\nhello\r\n0\r\n\r\n" the length 5 adds "hello", pos moves past the data and its
      // CRLF, and the size-0 chunk ends the loop.
      const size_t len = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      out += rest.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    rest = out;
  }
  reply.body = rest;
  return reply;
}

int CountProcessesWith(const std::string& text) {
  int count = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    // cmdline separates arguments with NUL bytes, so the text is matched against that joined form.
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string stat = ReadFileText(std::string("/proc/") + e->d_name + "/stat");
    // The process name may itself contain ')', so the state letter is found two characters after
    // the last one; zombies are not counted.
    const auto rp = stat.rfind(')');
    const bool zombie = rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z';
    if (!zombie && cmd.find(text) != std::string::npos) ++count;
  }
  closedir(d);
  return count;
}

double CpuSeconds(pid_t pid, pid_t tid) {
  // tid 0 reads the whole process; any other tid reads that thread's stat file.
  const std::string path = "/proc/" + std::to_string(pid) + (tid ? "/task/" + std::to_string(tid) : "") + "/stat";
  const std::string stat = ReadFileText(path);
  // The fields after the name, which ends at the last ')': state is field 3, utime 14, stime 15.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  // Consumes fields 3 to 13, so the next two reads are utime and stime.
  for (int n = 3; n <= 13 && rest >> field; ++n) {
  }
  double user = 0, system = 0;
  if (!(rest >> user >> system)) return -1;
  // Ticks become seconds: 250 ticks at 100 ticks per second give 2.5.
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One final check after the deadline, so a zero timeout still evaluates the condition once.
  return condition();
}
