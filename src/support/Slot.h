#pragma once
// A callback that may be unset: calling an unset slot does nothing (and
// returns a default value). Owners connect neighbours after construction.
#include <functional>
#include <utility>

template <typename Signature>
class Slot;

template <typename R, typename... Args>
class Slot<R(Args...)> {
 public:
  Slot() = default;

  template <typename F>
  void Set(F&& f) { fn_ = std::forward<F>(f); }

  template <typename T>
  void Set(T* object, R (T::*method)(Args...)) {
    if (!object) { fn_ = nullptr; return; }
    fn_ = [object, method](Args... args) -> R { return (object->*method)(std::forward<Args>(args)...); };
  }

  void Clear() { fn_ = nullptr; }
  explicit operator bool() const { return static_cast<bool>(fn_); }

  R operator()(Args... args) const {
    if (!fn_) {
      if constexpr (std::is_void_v<R>) return;
      else return R{};
    }
    return fn_(std::forward<Args>(args)...);
  }

 private:
  std::function<R(Args...)> fn_;
};
