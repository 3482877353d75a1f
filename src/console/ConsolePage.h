#pragma once
// The operator page: plain HTML, CSS and script compiled into the binary.
#include <string>
#include <string_view>

// The page with the components' state (a snapshot's JSON) built in, so it
// renders before its first API call; the WebSocket keeps it live afterwards.
std::string ConsolePageHtml(std::string_view state_json);
