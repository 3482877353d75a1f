#pragma once
// LZO1X-1 compression of message bodies and the bounded restore on receipt.
// A compressed body is the bare LZO1X-1 stream: no header, no length; the
// frame's format letter "L" is the only mark.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/Bytes.h"

// Bodies shorter than this are never compressed by Compress.
constexpr size_t kCompressFloor = 256;

// The most a receiver restores from C compressed bytes: max(50 * C, 2048).
constexpr size_t DecompressBound(size_t compressed_length) {
  return compressed_length * 50 > 2048 ? compressed_length * 50 : 2048;
}

// Compresses source into target when the body is at least kCompressFloor
// bytes and TryCompress succeeds; otherwise target becomes a copy of source.
// Returns whether target holds the compressed form; every compression
// failure falls back to the copy. Source and target must not overlap.
bool Compress(std::span<const uint8_t> source, Bytes& target);

// LZO1X-1 without the floor (the trade-reply path applies its own). True and
// target = compressed bytes only when the result is shorter than the source
// and a receiver could restore it within DecompressBound; otherwise false
// and target empty.
bool TryCompress(std::span<const uint8_t> source, Bytes& target);

struct TDecompressResult {
  int code = 0;               // the library's result, 0 = restored
  size_t compressed_length = 0;
  size_t output_length = 0;   // what the decompressor reported
  bool Ok() const { return code == 0; }
};

// Restores an LZO1X stream into target through the bounds-checked
// decompressor with an output area of DecompressBound(source.size()). On
// failure target is empty.
TDecompressResult Decompress(std::span<const uint8_t> source, Bytes& target);
