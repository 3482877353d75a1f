#include "support/UtilsDir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/Component.h"

namespace {

std::string g_root = "./var";

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// The name of an entry in dir that equals name without case; name itself
// when none does (or when the exact name exists).
std::string MatchEntry(const std::string& dir, const std::string& name) {
  if (name == "." || name == "..") return name;
  if (Exists(dir + "/" + name)) return name;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = readdir(d)) {
    if (SameText(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

std::vector<std::string> SplitLevels(const std::string& path, bool include_last) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (include_last && !cur.empty()) parts.push_back(cur);
  return parts;
}

bool IsRooted(const std::string& p) { return !p.empty() && p[0] == '\\'; }

std::string StartOf(const std::string& system_path) {
  if (IsRooted(system_path)) return g_root;
  if (!system_path.empty() && system_path[0] == '/') return "";
  return ".";
}

}  // namespace

void SetDataRoot(const std::string& root) {
  g_root = root;
  while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

const std::string& DataRoot() { return g_root; }

std::string MapPath(const std::string& system_path) {
  std::string out = StartOf(system_path);
  const bool trailing = !system_path.empty() && (system_path.back() == '\\' || system_path.back() == '/');
  for (const auto& level : SplitLevels(system_path, true)) out += "/" + MatchEntry(out.empty() ? "/" : out, level);
  if (out.empty()) out = "/";
  if (trailing) out += "/";
  return out;
}

bool StaysUnderDataRoot(const std::string& system_path) {
  if (!IsRooted(system_path)) return false;
  for (const auto& level : SplitLevels(system_path, true))
    if (level == "..") return false;
  return true;
}

void CheckOrMakeFullPath(const std::string& system_path) {
  std::string acc = StartOf(system_path);
  if (IsRooted(system_path) && !IsDir(acc)) {
    // The root itself comes first; a root that cannot be made ends the walk.
    CheckOrMakeFullPath(acc + "/");
    if (!IsDir(acc)) return;
  }
  for (const auto& level : SplitLevels(system_path, false)) {
    acc += "/" + MatchEntry(acc.empty() ? "/" : acc, level);
    if (IsDir(acc)) continue;
    if (mkdir(acc.c_str(), 0775) != 0 && !IsDir(acc)) return;
  }
}

std::string ExecutableDirectory() { return g_root; }

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool FileExists(const std::string& system_path) { return Exists(MapPath(system_path)); }
bool DirectoryExists(const std::string& system_path) { return IsDir(MapPath(system_path)); }

bool SystemPathOf(const std::string& path, std::string& out) {
  if (path.empty() || path[0] != '/') {
    out = path;
    return true;
  }
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(DataRoot(), ec);
  const auto file = std::filesystem::weakly_canonical(path, ec);
  const auto relative = file.lexically_relative(root);
  if (ec || relative.empty() || *relative.begin() == "..") {
    out = path + " is outside the data root " + DataRoot();
    return false;
  }
  out.clear();
  for (const auto& level : relative) out += "\\" + level.string();
  return true;
}

bool DataRootSpace(DiskSpace& space) {
  struct statvfs fs {};
  if (DataRoot().empty() || ::statvfs(DataRoot().c_str(), &fs) != 0) return false;
  space.free_bytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
  space.size_bytes = static_cast<double>(fs.f_blocks) * static_cast<double>(fs.f_frsize);
  return true;
}

bool MapPathUnderRoot(const std::string& operator_path, std::string& real, std::string* error) {
  const auto refuse = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const auto levels = SplitLevels(operator_path, true);
  if (levels.empty()) return refuse("No file name given");
  for (const auto& level : levels)
    if (level == "..") return refuse("Refused: " + operator_path + " is not below the data root");
  std::string system_path;
  for (const auto& level : levels) system_path += "\\" + level;
  real = MapPath(system_path);
  // A link inside the root may still point out of it.
  char* resolved_root = ::realpath(g_root.c_str(), nullptr);
  char* resolved = ::realpath(real.c_str(), nullptr);
  bool outside = false;
  if (resolved_root && resolved) {
    const std::string r = resolved_root, p = resolved;
    outside = !(p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
  }
  std::free(resolved_root);
  std::free(resolved);
  if (outside) return refuse("Refused: " + operator_path + " is not below the data root");
  return true;
}

bool WriteFileWhole(const std::string& path, const void* data, size_t length, std::string* error) {
  const auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  };
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("Cannot create");
  const auto* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = saved;
      return fail("Cannot write");
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail("Cannot write");
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return fail("Cannot replace");
  }
  return true;
}
