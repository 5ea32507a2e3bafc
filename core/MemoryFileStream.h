#pragma once
// A memory stream for a large inbound frame: its bytes are written into an
// anonymous memory file by system calls (Append), then read through a
// mapping of the file (Map). The system's own pages take the bytes, where
// fresh pages of the process's mappings cost a fault each on their first
// write: on some virtual machines most of a large frame's time. Where the
// system gives huge pages on request, a frame of known length goes instead
// to a mapping of huge pages (core/HugeMapping.h): a fault per 2 MiB, and
// reading it later costs nothing more, where reading a memory file's pages
// through a mapping costs on such machines about what the faults cost.
// Once mapped it reads, seeks and writes in place as any memory stream;
// growing it moves the bytes to a block of its own.
#include <cstdint>
#include <memory>
#include <utility>

#include "core/HugeMapping.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TMemoryFileStream : public TMemoryStream {
public:
  // Nullptr where no memory file can be had.
  static std::unique_ptr<TMemoryFileStream> Create();
  // For a frame of aLength bytes: in huge pages where the system has them,
  // else as Create. Append then takes aLength bytes at most.
  static std::unique_ptr<TMemoryFileStream> CreateForLength(int64_t aLength);
  ~TMemoryFileStream() override;

  // Before Map only: appends the bytes (EWriteError when they cannot be taken).
  void Append(const void* aBytes, int64_t aCount);
  // The bytes appended so far.
  int64_t Appended() const { return appended_; }
  // The bytes appended become the stream's (EWriteError when they cannot be
  // mapped), at position 0.
  void Map();

protected:
  void* Realloc(int64_t& newCapacity) override;

private:
  explicit TMemoryFileStream(int aFd) : fd_(aFd) {}
  explicit TMemoryFileStream(THugeMapping aHuge) : fd_(-1), huge_(std::move(aHuge)) {}
  void Unmap();

  int fd_;
  THugeMapping huge_;  // the bytes, when in huge pages (then no file)
  int64_t limit_ = 0;  // what the huge pages take
  int64_t appended_ = 0;
  void* map_ = nullptr;
  int64_t mapped_ = 0;
};

}  // namespace kv
