#pragma once
// A shared_ptr that threads read and replace: load, store and exchange under
// a small lock. (The standard library's atomic shared_ptr hides its lock in
// the pointer's low bit, where the thread sanitizer cannot see it.)
#include <memory>
#include <mutex>
#include <utility>

namespace kv {

template <class T>
class TSharedSlot {
public:
  TSharedSlot() = default;
  TSharedSlot(const TSharedSlot&) = delete;
  TSharedSlot& operator=(const TSharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<T> v) {
    std::shared_ptr<T> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(value_, std::move(v));
    }
    // old goes out of the lock: its destructor may take other locks
  }
  std::shared_ptr<T> exchange(std::shared_ptr<T> v) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(v));
  }
  TSharedSlot& operator=(std::shared_ptr<T> v) {
    store(std::move(v));
    return *this;
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace kv
