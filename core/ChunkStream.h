#pragma once
// A stream for large replies written once and read once: its bytes live in
// a chain of chunks, so growing never copies what was written; the small
// first chunks come from the heap. A large stream's bytes go to an anonymous
// memory file (or, where there is none, to chunks mapped straight from the
// system), given back at once when freed. Past a size
// limit the bytes move to a private file (created exclusively, mode 0600,
// unlinked at once so that nothing is left behind), read back from there.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"

namespace kv {

class TChunkStream : public TStream {
public:
  // aSpillSize 0: always in memory. aFolder: where the private file goes
  // ("" for TMPDIR or the system's temporary folder).
  explicit TChunkStream(int64_t aSpillSize = 0, std::string aFolder = {});
  ~TChunkStream() override;
  TChunkStream(const TChunkStream&) = delete;
  TChunkStream& operator=(const TChunkStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  // Shrinking only (0 frees everything); EWriteError for a larger size.
  void SetSize(int64_t newSize) override;

  // The descriptor of the private file, -1 while the bytes are in memory.
  int FileHandle() const { return private_ ? fd_ : -1; }
  // True while the bytes are in an anonymous memory file.
  bool InMemoryFile() const { return fd_ >= 0 && !private_; }

private:
  struct Chunk {
    uint8_t* Bytes;
    int64_t Start;
    int64_t Size;
  };
  // The chunk holding offset aAt (which is below the capacity).
  size_t ChunkAt(int64_t aAt);
  void Grow(int64_t aCapacity);
  void Spill();
  void ToMemoryFile();
  void WriteChunksTo(int aFd);
  void FreeChunks();

  std::vector<Chunk> chunks_;
  size_t hint_ = 0;
  int64_t capacity_ = 0;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t spillSize_;
  std::string folder_;
  int fd_ = -1;           // the memory file or the private file
  bool private_ = false;  // fd_ is the private file
  bool memoryFile_ = true;  // false once no memory file could be made
  // Read ahead from the file: senders take small pieces.
  std::vector<uint8_t> ahead_;
  int64_t aheadAt_ = 0;
  int64_t aheadSize_ = 0;
};

}  // namespace kv
