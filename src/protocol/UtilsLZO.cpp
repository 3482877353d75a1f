#include "protocol/UtilsLZO.h"

#include <lzo/lzo1x.h>

#include <cstring>
#include <exception>
#include <memory>

namespace {

bool LzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}

// LZO1X-1 can expand incompressible input by up to L/16 + 64 + 3 bytes.
size_t WorstCaseOutput(size_t length) { return length + length / 16 + 64 + 3; }

}  // namespace

bool TryCompress(std::span<const uint8_t> source, Bytes& target) {
  target.clear();
  const size_t length = source.size();
  if (length == 0 || !LzoReady()) return false;
  try {
    auto work = std::make_unique_for_overwrite<uint8_t[]>(LZO1X_1_MEM_COMPRESS);
    Bytes out;
    out.resize(WorstCaseOutput(length));
    lzo_uint compressed = out.size();
    const int code = lzo1x_1_compress(source.data(), length, out.data(), &compressed, work.get());
    // A body that would expand past the receivers' bound must go out raw,
    // or it would arrive empty everywhere.
    if (code != LZO_E_OK || compressed >= length || length > DecompressBound(compressed)) return false;
    out.resize(compressed);
    target = std::move(out);
    return true;
  } catch (const std::exception&) {
    target.clear();
    return false;
  }
}

bool Compress(std::span<const uint8_t> source, Bytes& target) {
  if (source.size() >= kCompressFloor && TryCompress(source, target)) return true;
  target.assign(source.begin(), source.end());
  return false;
}

TDecompressResult Decompress(std::span<const uint8_t> source, Bytes& target) {
  TDecompressResult result;
  result.compressed_length = source.size();
  target.clear();
  if (!LzoReady()) {
    result.code = LZO_E_ERROR;
    return result;
  }
  try {
    const size_t bound = DecompressBound(source.size());
    auto area = std::make_unique_for_overwrite<uint8_t[]>(bound);
    lzo_uint produced = bound;
    result.code = lzo1x_decompress_safe(source.data(), source.size(), area.get(), &produced, nullptr);
    result.output_length = produced;
    if (result.Ok()) target.assign(area.get(), area.get() + produced);
  } catch (const std::exception&) {
    result.code = LZO_E_OUT_OF_MEMORY;
    target.clear();
  }
  return result;
}
