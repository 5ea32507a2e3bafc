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

}  // namespace kv
