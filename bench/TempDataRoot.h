// The parser benches write masters and token files, so each gets a data root
// of its own that cannot disturb a real one, and no settings file.
#pragma once

#include <stdlib.h>

#include <string>

#include "support/UtilsDir.h"
#include "support/UtilsRegistry.h"

// The new root's path, or empty when it could not be made.
inline std::string MakeBenchDataRoot() {
  char dir[] = "/tmp/tickora-bench-XXXXXX";
  if (!mkdtemp(dir)) return {};
  SetDataRoot(dir);
  SetSettingsFile("");
  return dir;
}
