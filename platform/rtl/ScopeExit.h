#pragma once

#include <utility>

namespace kv {

// Runs f and swallows what it raises, for work whose failure has no one to
// report to: clean-up on the way out (which must not raise over an error that
// is already on its way), destructors, and best-effort calls whose caller
// goes on regardless.
template <class F>
void Quietly(F&& f) noexcept {
  try {
    f();
  } catch (...) {}
}

// Runs f when the scope ends, also when it raises. A destructor cannot pass
// an error on (it would end the process), so what f raises there is dropped:
// a clean-up whose failure the caller must hear of is run with Run() on the
// way out that has no error yet, and the scope's end then does nothing.
template <class F>
class TScopeExit {
public:
  explicit TScopeExit(F f) : f_(std::move(f)) {}
  ~TScopeExit() {
    if (armed_) Quietly(f_);
  }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

  // Runs the clean-up now, letting its error out; it runs once either way.
  void Run() {
    if (!armed_) return;
    armed_ = false;
    f_();
  }

private:
  F f_;
  bool armed_ = true;
};

}  // namespace kv
