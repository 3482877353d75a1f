#pragma once
// Names made from the operator's texts, for /metrics and its labels.
#include <string>
#include <string_view>

// "ReceivedBytes", "Missing tokens", "Bytes out/s" -> "received_bytes", "missing_tokens", "bytes_out_s".
std::string SnakeCase(std::string_view text);
