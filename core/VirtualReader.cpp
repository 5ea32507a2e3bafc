#include "core/VirtualReader.h"

#include <algorithm>

#include "core/MemoryFileStream.h"
#include "core/StreamPool.h"

namespace kv {

namespace {
// A block up to this size stays with an emptied buffer for the next packet;
// larger ones are given back so that one big packet does not pin memory.
constexpr int64_t kKeptCapacity = 64 * 1024;
// A payload from this length on is gathered in a memory file
// (core/MemoryFileStream.h) rather than in the buffer: past what the
// allocator ever keeps for reuse (32 MiB), where every payload would be
// written into fresh pages. Smaller ones mostly reuse the pages of earlier ones.
constexpr int32_t kFileFrameFrom = 32 << 20;
}  // namespace

TkvVirtualReader::TkvVirtualReader() = default;

TkvVirtualReader::~TkvVirtualReader() {
  Stop();
  fileFrame_.reset();
  PutMemoryStreamEx(buffer_.release(), false);
}

bool TkvVirtualReader::Write(const void*, int32_t, bool) { return false; }

void TkvVirtualReader::Setparent(TObject* aParent) { parent_ = aParent; }

bool TkvVirtualReader::Refused(const void* aBuffer, int32_t aCount) const {
  if (stopped_ || !aBuffer || aCount <= 0) return true;
  return OwnerStopping && OwnerStopping();
}

TMemoryStream& TkvVirtualReader::Buffer() {
  if (!buffer_) buffer_.reset(GetMemoryStream(0));
  return *buffer_;
}

void TkvVirtualReader::SyncBuffered() {
  buffered_ = fileFrame_ ? fileFrame_->Appended() : buffer_ ? buffer_->Size() : 0;
}

void TkvVirtualReader::Append(const uint8_t* p, int64_t n) {
  if (n <= 0) return;
  TMemoryStream& b = Buffer();
  const int64_t need = b.Size() + n;
  if (need > b.Capacity()) {
    // Grow with what has arrived, never reserving an announced length ahead
    // of its bytes, and never beyond the expected length.
    int64_t target = std::max(need, b.Capacity() + b.Capacity() / 2);
    if (expected_ > 0) target = std::min(target, std::max<int64_t>(need, expected_));
    b.SetCapacity(target);
  }
  b.Seek(0, soEnd);
  b.WriteBuffer(p, n);
  SyncBuffered();
}

void TkvVirtualReader::EmptyBuffer() {
  fileFrame_.reset();
  if (buffer_) {
    if (buffer_->Capacity() > kKeptCapacity) buffer_->Clear();
    else buffer_->SetSize(0);
    buffer_->SetPosition(0);
  }
  SyncBuffered();
}

void TkvVirtualReader::SetBufferSize(int64_t aSize) {
  Buffer().SetSize(aSize);
  SyncBuffered();
}

int32_t TkvVirtualReader::FeedPayload(const uint8_t* p, int32_t n, bool& ok) {
  ok = true;
  const int32_t total = expected_;
  // A large payload whose first bytes come now goes to a memory file.
  if (!fileFrame_ && total >= kFileFrameFrom && Buffer().Size() == 0) fileFrame_ = TMemoryFileStream::CreateForLength(total);
  const int64_t have = fileFrame_ ? fileFrame_->Appended() : Buffer().Size();
  const int64_t missing = total - have;
  const int64_t taken = std::min<int64_t>(n, missing);
  if (fileFrame_) {
    fileFrame_->Append(p, taken);
    SyncBuffered();
  } else {
    Append(p, taken);
  }
  if (n < missing) {
    if (OnProgress) OnProgress(static_cast<int32_t>(have + n), total);
    return n;
  }
  if (OnProgress) OnProgress(total, total);
  ok = fileFrame_ ? DeliverFileFrame() : DeliverBuffer();
  return static_cast<int32_t>(missing);
}

bool TkvVirtualReader::DeliverFileFrame() {
  std::unique_ptr<TMemoryStream> frame = std::move(fileFrame_);
  static_cast<TMemoryFileStream&>(*frame).Map();
  SyncBuffered();
  if (OnData) OnData(parent_, frame);
  frame.reset();  // a frame the handler did not take is freed
  if (stopped_) return false;
  expected_ = 0;
  return true;
}

bool TkvVirtualReader::DeliverBuffer() {
  Buffer().SetPosition(0);
  if (OnData) OnData(parent_, buffer_);
  if (stopped_) return false;
  expected_ = 0;
  EmptyBuffer();
  return true;
}

bool TkvVirtualReader::Deliver(std::unique_ptr<TMemoryStream>& s) {
  s->SetPosition(0);
  if (OnData) OnData(parent_, s);
  PutMemoryStreamEx(s.release(), false);
  return !stopped_;
}

}  // namespace kv
