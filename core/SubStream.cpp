/*
 * Maps a window's own position onto the base stream. Reads and writes move the base there and
 * advance by the bytes transferred. Seeks clamp, so the position stays inside the window.
 */
#include "core/SubStream.h"

#include <algorithm>

#include "core/StreamSeek.h"

namespace kv {

TCustomSubStream::TCustomSubStream(TStream* base, int64_t start, int64_t length)
    : base_(base), start_(start), length_(std::max<int64_t>(length, 0)) {}

// At position 8 of 10, a request for 5 bytes gets 2; a result of 0 or less makes the callers
// return 0.
int64_t TCustomSubStream::Room(int64_t count) const { return std::min(count, length_ - position_); }

int64_t TCustomSubStream::Read(void* buffer, int64_t count) {
  int64_t n = Room(count);
  if (n <= 0) return 0;
  // The base may have been moved since the last call (or never placed).
  base_->Seek(start_ + position_, soBeginning);
  // A negative result from the base counts as 0, so the position does not move back.
  int64_t r = std::max<int64_t>(0, base_->Read(buffer, n));
  position_ += r;
  return r;
}

int64_t TCustomSubStream::Write(const void* buffer, int64_t count) {
  int64_t n = Room(count);
  if (n <= 0) return 0;
  base_->Seek(start_ + position_, soBeginning);
  int64_t r = std::max<int64_t>(0, base_->Write(buffer, n));
  position_ += r;
  return r;
}

int64_t TCustomSubStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = ClampedSeekTarget(offset, origin, position_, length_);
  base_->Seek(start_ + position_, soBeginning);
  return position_;
}

}  // namespace kv
