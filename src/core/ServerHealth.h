#pragma once
// The server's own health reasons: the client port, the fan-out, the data
// log and the common tables, and the disk under the data root.
#include <cstdint>
#include <functional>
#include <string>

#include "console/Health.h"

class FanOutScheduler;
class SequencedStream;
class TFormCommonTables;
class TFormKeyDataCBNew;
class TFormKeyDataMem;

class ServerHealth {
 public:
  // The fan-out this far behind the data log is a reason.
  static constexpr int32_t kLogBehindLimit = 20000;

  struct Parts {
    const FanOutScheduler& fan_out;
    const SequencedStream& stream;
    const TFormKeyDataMem& memory_log;
    const TFormKeyDataCBNew& table_log;
    const TFormCommonTables& common_tables;
    // "" while the client port listens, else why not.
    std::function<std::string()> client_port_trouble;
  };
  explicit ServerHealth(Parts parts);

  // "HealthMinFreeMB": less free space under the data root is a reason.
  void SetMinFreeMB(int mb) { min_free_mb_ = mb; }
  // Nothing to say before the start-up has run and once shut-down began.
  void SetReporting(bool on) { reporting_ = on; }

 private:
  void Report(HealthSample& sample) const;

  Parts parts_;
  int min_free_mb_ = 1024;
  bool reporting_ = false;
  HealthSourceHandle handle_;
};
