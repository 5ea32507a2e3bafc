/*
 * Gives pointers 32-bit numbers and finds them again. Two maps, one per direction, hold the same
 * pairs and change together under one lock, so a pointer has at most one handle. Handles count up
 * from 1, and 0 stands for nullptr.
 */
#include "platform/rtl/HandleRegistry.h"

#include <mutex>
#include <unordered_map>

#include "platform/rtl/Object.h"

namespace kv {
namespace {

struct HandleTable {
  std::mutex lock;
  std::unordered_map<const void*, uint32_t> byPointer;
  std::unordered_map<uint32_t, const void*> byHandle;
  uint32_t next = 0;
};

HandleTable& TheRegistry() {
  static HandleTable* registry = new HandleTable;  // outlives every static object
  return *registry;
}

}  // namespace

uint32_t HandleOf(const void* p) {
  if (!p) return 0;
  HandleTable& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.byPointer.find(p);
  if (it != r.byPointer.end()) return it->second;
  // After 2^32 handles the counter wraps: skip 0 and every handle still in use.
  uint32_t h;
  do { h = ++r.next; } while (h == 0 || r.byHandle.count(h));
  r.byPointer.emplace(p, h);
  r.byHandle.emplace(h, p);
  return h;
}

uint32_t HandleOf(TObject* obj) {
  if (!obj) return 0;
  // Marks the object as one that holds a handle before the handle exists.
  obj->HandleRegistered = true;
  // The cast selects the other overload; without it this would call itself.
  return HandleOf(static_cast<const void*>(obj));
}

void* PointerOf(uint32_t handle) {
  if (handle == 0) return nullptr;
  HandleTable& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.byHandle.find(handle);
  return it == r.byHandle.end() ? nullptr : const_cast<void*>(it->second);
}

// Must run before the address is used again, or a new object there would get the old handle.
void ForgetHandle(const void* p) {
  if (!p) return;
  HandleTable& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.byPointer.find(p);
  if (it == r.byPointer.end()) return;
  // byHandle goes first because its key is read through the iterator erased next.
  r.byHandle.erase(it->second);
  r.byPointer.erase(it);
}

}  // namespace kv
