#pragma once
// A table whose every operation is one store step: an engine error met
// inside it is written to the table's log and the step gives its fallback
// result, so no error leaves the caller's handler.
#include <exception>
#include <string>
#include <utility>

#include "xbase/CBDatabase.h"

class TGuardedTable : public TTableBase {
 protected:
  // Runs step(table) on the open table; closed: the fallback, silently.
  template <typename R, typename F>
  R Guarded(const char* what, R fallback, F&& step) {
    TCbTable* t = IsOpen() ? Data() : nullptr;
    if (!t) return fallback;
    try {
      return std::forward<F>(step)(*t);
    } catch (const std::exception& e) {
      LogError(std::string(what) + ": " + e.what());
      return fallback;
    }
  }

  // Looks up every named column into its handle; false when one is absent.
  bool LookUp(std::initializer_list<std::pair<TCbField**, const char*>> columns) {
    bool all = true;
    for (const auto& [handle, name] : columns) {
      *handle = Data() ? Data()->Field(name) : nullptr;
      if (!*handle) {
        LogError(TableName() + ": the table has no field " + name);
        all = false;
      }
    }
    return all;
  }
};
