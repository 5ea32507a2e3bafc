#pragma once
// A memory stream whose block can change owner: it hands its block out as a
// global block or a share descriptor, and takes such blocks over, without
// copying the bytes.
#include <cstdint>
#include <memory>

#include "core/GlobalMemory.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TgStream : public TMemoryStream {
public:
  TgStream() = default;
  // Attached to the descriptor's memory (Reset(descriptor, -1)): the stream
  // neither resizes nor frees it.
  explicit TgStream(TShareDescriptor* descriptor);
  ~TgStream() override;
  static std::unique_ptr<TgStream> NewG();

  // Lets go of the current block (freed unless Attached), then:
  // size >= 0: takes over the global block p holding size bytes;
  // size < 0: p is a share descriptor; its memory, size and tag are taken and
  //           the descriptor itself is freed;
  // p nullptr: empty.
  // The capacity becomes the block's global size; position 0.
  void Reset(void* p, int64_t size);

  // p = the memory, result = the size. With detach the stream lets go of the
  // block without freeing it (it becomes empty) and the receiver owns it.
  int32_t ShareMem(void*& p, bool detach);
  // A new descriptor filled by SaveSharemem.
  TShareDescriptor* ShareMem(bool flag);
  // Writes memory, size and tag into the descriptor and lets go of the block.
  void SaveSharemem(TShareDescriptor* descriptor, bool flag);

  void SetSize(int64_t newSize) override;

  bool Attached() const { return attached_; }
  void SetAttached(bool v) { attached_ = v; }
  bool InReset() const { return inReset_; }
  int32_t Tag() const { return tag_; }
  void SetTag(int32_t v) { tag_ = v; }

protected:
  // An attached block never changes.
  void* Realloc(int64_t& newCapacity) override;

private:
  // Forgets the block without freeing it.
  void Detach();
  int32_t SharedSize() const;

  bool attached_ = false;
  bool inReset_ = false;
  int32_t tag_ = 0;
};

class TMemStream : public TgStream {
public:
  using TgStream::TgStream;
};

}  // namespace kv
