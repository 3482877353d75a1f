#pragma once
// The replay asked for on the command line: started once the channels are
// wired, and its end told on the terminal as well as the reader's panel.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>

#include "core/ServerOptions.h"
#include "support/FileReader.h"

// ticks_in: what the data log has taken so far, to tell how much the replay added.
void StartCommandLineReplay(boost::asio::io_context& io, TFormFileReader& reader, const ServerOptions& options,
                            std::function<int64_t()> ticks_in);
