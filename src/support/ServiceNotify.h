#pragma once
// Tells the service manager how the server is doing, by the sd_notify
// datagram to $NOTIFY_SOCKET; does nothing when not started by one.
#include <chrono>
#include <string>

// "READY=1", "WATCHDOG=1", "STOPPING=1", "STATUS=..." (lines may be joined
// by '\n'); false when there is no socket or the send failed.
bool NotifyService(const std::string& state);
// How often the watchdog must hear from us ($WATCHDOG_USEC, for this process
// when $WATCHDOG_PID names one); zero when no watchdog is set.
std::chrono::microseconds WatchdogInterval();
