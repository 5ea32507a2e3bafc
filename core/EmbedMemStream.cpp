/*
 * Forwards reads, writes, seeks and resizes to an inner stream, shifted by the header size, and
 * keeps the inherited memory-stream fields in step with it. Mirror runs after the operations that
 * can move or resize the inner block, since a pointer taken before them may be stale. Code that
 * changes the inner stream directly bypasses that update.
 */
#include "core/EmbedMemStream.h"

namespace kv {

TCustomEmbedMemStream::TCustomEmbedMemStream() : inner_(new TMemoryStream), ownsInner_(true) { Mirror(); }

TCustomEmbedMemStream::TCustomEmbedMemStream(TStream* inner, bool ownsInner) : inner_(inner), ownsInner_(ownsInner) {
  inner_->Seek(0, soBeginning);
  Mirror();
}

TCustomEmbedMemStream::~TCustomEmbedMemStream() {
  // The mirrored block belongs to the inner stream.
  SetPointer(nullptr, 0);
  position_ = 0;
  if (ownsInner_ && inner_ != this) delete inner_;
}

void TCustomEmbedMemStream::ResetHeaderSize(int64_t n) {
  headerSize_ = n;
  inner_->Seek(n, soBeginning);
  Mirror();
}

void* TCustomEmbedMemStream::GetMemory() {
  auto* mem = dynamic_cast<TCustomMemoryStream*>(inner_);
  if (!mem || !mem->Memory()) return nullptr;
  return static_cast<char*>(mem->Memory()) + headerSize_;
}

void TCustomEmbedMemStream::Mirror() {
  int64_t size = GetSize();
  // An inner stream shorter than the header shows no memory: with header 16 and 10 inner bytes,
  // size is -6, so the fields become nullptr and 0.
  void* memory = size >= 0 ? GetMemory() : nullptr;
  SetPointer(memory, memory ? size : 0);
  position_ = inner_->Position() - headerSize_;
}

int64_t TCustomEmbedMemStream::Read(void* buffer, int64_t count) {
  int64_t r = inner_->Read(buffer, count);
  Mirror();
  return r;
}

int64_t TCustomEmbedMemStream::Write(const void* buffer, int64_t count) {
  int64_t r = inner_->Write(buffer, count);
  Mirror();
  return r;
}

// Only soBeginning needs the shift. With header 4 and 10 inner bytes, Seek(-2, soEnd) stops at
// inner 8 and returns 4, which is 2 before the visible end of 6.
int64_t TCustomEmbedMemStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t r;
  switch (origin) {
    case soBeginning: r = inner_->Seek(headerSize_ + offset, soBeginning); break;
    case soCurrent: r = inner_->Seek(offset, soCurrent); break;
    default: r = inner_->Seek(offset, soEnd); break;
  }
  // Never stop inside the header while there is something behind it.
  if (r < headerSize_ && inner_->Size() > headerSize_) r = inner_->Seek(headerSize_, soBeginning);
  position_ = r - headerSize_;
  return position_;
}

int64_t TCustomEmbedMemStream::GetSize() { return inner_->Size() - headerSize_; }

void TCustomEmbedMemStream::SetSize(int64_t newSize) {
  inner_->SetSize(newSize + headerSize_);
  Mirror();
}

// Reports the present capacity and block unchanged, so the inherited code neither allocates nor
// frees memory here.
void* TCustomEmbedMemStream::Realloc(int64_t& newCapacity) {
  newCapacity = Capacity();
  return memory_;
}

}  // namespace kv
