#include "core/MemoryTrim.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

using namespace kv;

namespace {

constexpr size_t kDeep = 64 * 1024;

bool Resident(uintptr_t aAddress) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  if (::mincore(reinterpret_cast<void*>(aAddress & ~(page - 1)), page, &in) != 0) return false;
  return (in & 1) != 0;
}

// Touches kDeep bytes of the stack below the caller; the lowest address.
__attribute__((noinline)) uintptr_t TouchDeep() {
  volatile char buffer[kDeep];
  // Volatile stores, which the compiler keeps although nothing reads them.
  for (size_t i = 0; i < kDeep; i += 64) buffer[i] = 1;
  return reinterpret_cast<uintptr_t>(&buffer[0]);
}

}  // namespace

// The pages a thread's deep calls touched go back; the thread's own frames
// stay, and its later calls find a sound stack.
TEST(GiveBackStack, DeepPagesBelowTheCallerGoBack) {
  int64_t givenBack = 0;
  bool touched = false, residentAfter = true, secondTouch = false;
  std::thread t([&] {
    const uintptr_t deep = TouchDeep();
    touched = Resident(deep);
    givenBack = GiveBackStack();
    residentAfter = Resident(deep);
    secondTouch = TouchDeep() == deep && Resident(deep);
  });
  t.join();
  ASSERT_TRUE(touched);
  EXPECT_GE(givenBack, static_cast<int64_t>(kDeep / 2));
  EXPECT_FALSE(residentAfter);
  EXPECT_TRUE(secondTouch);
}
