#pragma once

namespace kv {

// Runs f when the scope ends, also when it raises.
template <class F>
struct TScopeExit {
  F f;
  ~TScopeExit() { f(); }
};
// Spelled out: not every compiler deduces an aggregate's template arguments.
template <class F>
TScopeExit(F) -> TScopeExit<F>;

// Runs f and swallows what it raises, for work whose failure has no one to
// report to: clean-up on the way out (which must not raise over an error that
// is already on its way), destructors, and best-effort calls whose caller
// goes on regardless.
template <class F>
void Quietly(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

}  // namespace kv
