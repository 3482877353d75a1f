#include "core/ServerHealth.h"

#include <fmt/printf.h>

#include "core/FanOutScheduler.h"
#include "store/CommonTablesCB.h"
#include "store/KeyDataCBNew.h"
#include "store/KeyDataMem.h"
#include "support/UtilsDir.h"

ServerHealth::ServerHealth(Parts parts)
    : parts_(std::move(parts)), handle_([this](HealthSample& sample) { Report(sample); }) {}

void ServerHealth::Report(HealthSample& sample) const {
  if (!reporting_) return;
  sample.has_clients = true;
  if (const std::string trouble = parts_.client_port_trouble(); !trouble.empty())
    sample.Add(HealthLevel::Failing, trouble);
  if (!parts_.fan_out.TimerOn())
    sample.Add(HealthLevel::Failing, "fan-out stopped (\"Stop Timer\"): clients behind get nothing until it is started");
  const int32_t lag = parts_.memory_log.LastSeqNo() - parts_.stream.LastSent();
  if (lag > kLogBehindLimit) sample.Add(HealthLevel::Degraded, fmt::sprintf("fan-out %d records behind the data log", lag));
  if (DiskSpace disk; DataRootSpace(disk)) {
    const double free_mb = disk.free_bytes / 1048576.0;
    if (free_mb < min_free_mb_)
      sample.Add(HealthLevel::Degraded,
                 fmt::sprintf("disk below %d MB free: %.0f MB left under %s", min_free_mb_, free_mb, DataRoot()));
  }
  if (!parts_.common_tables.ProfilesOpened() || !parts_.common_tables.LogOpened())
    sample.Add(HealthLevel::Degraded, "a common table is closed");
  if (!parts_.table_log.StoreFailure().empty())
    sample.Add(HealthLevel::Failing, "the data log refuses records: " + parts_.table_log.StoreFailure());
}
