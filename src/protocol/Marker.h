#pragma once
// The line marker that ends every message on a TCP stream between servers
// of our kind and their clients.
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr char kLineMarker[] = "[-=**=-]";
inline constexpr size_t kLineMarkerLength = sizeof kLineMarker - 1;

inline std::span<const uint8_t> LineMarkerBytes() {
  return {reinterpret_cast<const uint8_t*>(kLineMarker), kLineMarkerLength};
}
