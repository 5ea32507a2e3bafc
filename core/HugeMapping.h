#pragma once
// An anonymous private mapping for large blocks that are written once
// (inbound frames, the records of a large load): its pages are made huge
// (2 MiB) where the system gives huge pages on request, so that its first
// writes take one fault per 2 MiB rather than per 4 KiB. On some virtual
// machines a fault costs tens of microseconds, reading memory that another
// mapping (a memory file's) filled costs as much again, and either is most
// of a large load's time. Its pages stay untouched, and so not resident,
// until written; it starts 2 MiB-aligned and is zero-filled.
#include <cstddef>

namespace kv {

class THugeMapping {
public:
  // The size of a huge page, to which the mapping's size is rounded up.
  static constexpr size_t kHugePage = size_t{2} << 20;
  // True where the system makes a mapping's pages huge when asked to.
  static bool Available();

  THugeMapping() = default;
  // At least aSize bytes (std::bad_alloc when they cannot be mapped).
  explicit THugeMapping(size_t aSize);
  ~THugeMapping();
  THugeMapping(THugeMapping&& aOther) noexcept;
  THugeMapping& operator=(THugeMapping&& aOther) noexcept;
  THugeMapping(const THugeMapping&) = delete;
  THugeMapping& operator=(const THugeMapping&) = delete;

  char* Data() const { return data_; }
  // The mapped bytes (aSize rounded up to huge pages); 0 when none.
  size_t Size() const { return size_; }

private:
  void Release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kv
