#include "core/HugeMapping.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <new>
#include <string>
#include <utility>

namespace kv {

bool THugeMapping::Available() {
  // "always" or "madvise" is the chosen mode, shown in brackets.
  static const bool available = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(in, modes);
    return modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos;
  }();
  return available;
}

THugeMapping::THugeMapping(size_t aSize) {
  if (aSize == 0 || aSize > SIZE_MAX / 2) throw std::bad_alloc();
  const size_t size = (aSize + kHugePage - 1) & ~(kHugePage - 1);
  // One huge page more, so that an aligned start lies inside; the rest goes back.
  const size_t span = size + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  char* const base = static_cast<char*>(raw);
  char* const aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > base) ::munmap(base, static_cast<size_t>(aligned - base));
  if (base + span > aligned + size) ::munmap(aligned + size, static_cast<size_t>(base + span - (aligned + size)));
  // Only a hint: without it the mapping works with small pages.
  ::madvise(aligned, size, MADV_HUGEPAGE);
  data_ = aligned;
  size_ = size;
}

THugeMapping::~THugeMapping() { Release(); }

THugeMapping::THugeMapping(THugeMapping&& aOther) noexcept
    : data_(std::exchange(aOther.data_, nullptr)), size_(std::exchange(aOther.size_, 0)) {}

THugeMapping& THugeMapping::operator=(THugeMapping&& aOther) noexcept {
  if (this != &aOther) {
    Release();
    data_ = std::exchange(aOther.data_, nullptr);
    size_ = std::exchange(aOther.size_, 0);
  }
  return *this;
}

void THugeMapping::Release() noexcept {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kv
