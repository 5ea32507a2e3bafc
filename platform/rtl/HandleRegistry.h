#pragma once
// 32-bit handles in place of the 32-bit pointers that the original platform
// put on the wire and into Integer values. A handle names an object only
// inside this process; an unknown or withdrawn handle resolves to nullptr, and
// handles are never reused.
#include <cstdint>

namespace kv {

class TObject;

// The handle of p, registering it on first use; 0 for nullptr.
uint32_t HandleOf(const void* p);
// As above; the object withdraws its handle when it is destroyed.
uint32_t HandleOf(TObject* obj);
// The pointer behind a handle, or nullptr when the handle is unknown.
void* PointerOf(uint32_t handle);
// Withdraws the handle of p (if any).
void ForgetHandle(const void* p);

}  // namespace kv
