#pragma once
// The health signal in Prometheus text: feed silence, the overall state and
// slow clients.
#include <string>

#include "console/Health.h"

std::string HealthMetricsText(const HealthSample& sample);
inline std::string HealthMetricsText() { return HealthMetricsText(CollectHealth()); }
