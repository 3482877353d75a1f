#include "parsers/MCXDecompress.h"

#include <zlib.h>

#include <algorithm>

TMCXDecompressor::TMCXDecompressor() : z_(std::make_unique<z_stream>()) { ready_ = inflateInit(z_.get()) == Z_OK; }

TMCXDecompressor::~TMCXDecompressor() {
  if (ready_) inflateEnd(z_.get());
}

int TMCXDecompressor::Uncompress(std::span<const uint8_t> in, std::span<const uint8_t>& out) {
  out = {};
  if (!ready_) {
    *z_ = z_stream{};
    const int rc = inflateInit(z_.get());
    if (rc != Z_OK) return rc;
    ready_ = true;
  } else if (const int rc = inflateReset(z_.get()); rc != Z_OK) {
    return rc;
  }
  z_stream& z = *z_;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  // The area only grows: a packet never inflates into more than it needs
  // (the stream's end bounds it) and the next one reuses it as it is.
  const size_t want = std::min<size_t>(std::max<size_t>(in.size() * 4, 8192), kMaxUncompressed);
  if (area_.size() < want) area_.resize(want);
  size_t have = 0;
  int rc;
  for (;;) {
    z.next_out = area_.data() + have;
    z.avail_out = static_cast<uInt>(area_.size() - have);
    rc = inflate(&z, Z_FINISH);
    have = area_.size() - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && z.avail_out == 0 && area_.size() < kMaxUncompressed) {
      area_.resize(std::min(area_.size() * 2, kMaxUncompressed));  // room ran out: grow the area, within its bound
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) rc = Z_BUF_ERROR;  // cut short, or past the area
    break;
  }
  // Bytes after the stream's end are not part of this packet's one stream.
  if (rc == Z_STREAM_END && z.avail_in != 0) rc = Z_DATA_ERROR;
  if (rc != Z_STREAM_END) return rc == Z_OK ? Z_BUF_ERROR : rc;
  out = std::span<const uint8_t>(area_.data(), have);
  return Z_OK;
}

std::string TMCXDecompressor::ErrorDescription(int code) { return zError(code); }
