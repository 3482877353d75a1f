#include "store/ExchTokenList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "xbase/TableBytes.h"
#include "support/FrameMemo.h"
#include "support/UtilsDir.h"

namespace {

constexpr size_t kRecordSize = sizeof(TNCXTokenRecord);
// Far beyond any token file; a larger file is not one.
constexpr off_t kMaxFileSize = 256 << 20;

void Report(TFrameMemo* log, const std::string& text) {
  if (log) log->AddStamped(text);
}

// The whole file, or false with the reason.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) ok = false, why = "not a file";
  else if (st.st_size > kMaxFileSize) ok = false, why = "too large (" + std::to_string(st.st_size) + " bytes)";
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = n < 0 ? std::strerror(errno) : "file shrank while read";
        ok = false;
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int TScripExchTokens::AddPair(int32_t scrip_no, int32_t token) {
  pairs_.push_back({scrip_no, token});
  return static_cast<int>(pairs_.size()) - 1;
}

void TScripExchTokens::SortByToken() {
  std::sort(pairs_.begin(), pairs_.end(), [](const Pair& a, const Pair& b) { return a.token < b.token; });
}

int32_t TScripExchTokens::FindScrip(int32_t token) const {
  const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), token,
                                   [](const Pair& p, int32_t t) { return p.token < t; });
  return it != pairs_.end() && it->token == token ? it->scrip_no : -1;
}

TNCXTokenRecord DecodeTokenRecord(const uint8_t* data, size_t size) {
  const TFileBytesReader in(data, size);
  TNCXTokenRecord r{};
  r.ScripNo = in.LE32s(offsetof(TNCXTokenRecord, ScripNo));
  in.CopyTo(offsetof(TNCXTokenRecord, Description), r.Description, sizeof r.Description);
  r.Token = in.LE32s(offsetof(TNCXTokenRecord, Token));
  in.CopyTo(offsetof(TNCXTokenRecord, Reserved), r.Reserved, sizeof r.Reserved);
  return r;
}

std::string EncodeTokenRecord(int32_t scrip_no, int32_t token, std::string_view description) {
  std::string bytes(kRecordSize, '\0');
  TFileBytesWriter out(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  out.LE32(offsetof(TNCXTokenRecord, ScripNo), scrip_no);
  out.Fill(offsetof(TNCXTokenRecord, Description), ' ', sizeof(TNCXTokenRecord::Description));
  out.Bytes(offsetof(TNCXTokenRecord, Description), description.data(),
            std::min(description.size(), sizeof(TNCXTokenRecord::Description)));
  out.LE32(offsetof(TNCXTokenRecord, Token), token);
  return bytes;
}

int LoadTokenBytes(const uint8_t* data, size_t size, const std::string& name, TScripExchTokens& list,
                   TFrameMemo* log) {
  const size_t count = size / kRecordSize;
  if (size % kRecordSize != 0)
    Report(log, "Token file " + name + ": " + std::to_string(size % kRecordSize) +
                    " bytes after the last whole record ignored");
  int added = 0;
  for (size_t i = 0; i < count; ++i) {
    const TNCXTokenRecord r = DecodeTokenRecord(data + i * kRecordSize, size - i * kRecordSize);
    if (r.Token <= 0) continue;
    list.AddPair(r.ScripNo, r.Token);
    ++added;
  }
  list.SortByToken();
  Report(log, "Token file " + name + ": " + std::to_string(count) + " records, " + std::to_string(added) +
                  " tokens");
  return added;
}

int LoadTokenFile(const std::string& path, TScripExchTokens& list, TFrameMemo* log) {
  const std::string real = MapPath(path);
  std::vector<uint8_t> bytes;
  std::string why;
  if (!ReadWholeFile(real, bytes, why)) {
    Report(log, "Token file " + real + " cannot be read: " + why + "; every token is missing");
    list.SortByToken();
    return 0;
  }
  return LoadTokenBytes(bytes.data(), bytes.size(), real, list, log);
}
