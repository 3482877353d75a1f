#include "parsers/MCXDecompress.h"

#include <zlib.h>

#include <algorithm>

int TMCXDecompressor::Uncompress(std::span<const uint8_t> in, Bytes& out) {
  out.clear();
  z_stream z{};
  int rc = inflateInit(&z);
  if (rc != Z_OK) return rc;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  size_t have = 0;
  out.resize(std::min<size_t>(std::max<size_t>(in.size() * 4, 8192), kMaxUncompressed));
  for (;;) {
    z.next_out = out.data() + have;
    z.avail_out = static_cast<uInt>(out.size() - have);
    rc = inflate(&z, Z_FINISH);
    have = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_out == 0 && out.size() < kMaxUncompressed) {
      out.resize(std::min(out.size() * 2, kMaxUncompressed));  // room ran out: grow the area, within its bound
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) rc = Z_BUF_ERROR;  // cut short, or past the area
    break;
  }
  // Bytes after the stream's end are not part of this packet's one stream.
  if (rc == Z_STREAM_END && z.avail_in != 0) rc = Z_DATA_ERROR;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    out.clear();
    return rc == Z_OK ? Z_BUF_ERROR : rc;
  }
  out.resize(have);
  return Z_OK;
}

std::string TMCXDecompressor::ErrorDescription(int code) { return zError(code); }
