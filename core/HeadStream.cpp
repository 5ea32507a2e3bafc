/*
 * Serves reads from a small head buffer and then from the tail stream, under one position that
 * spans both. The total size is taken at Reset, so a tail that changes its length afterwards needs
 * another Reset. Behind the head the tail's own position counts, so other code must not move the
 * tail between reads.
 */
#include "core/HeadStream.h"

#include <algorithm>
#include <cstring>

#include "core/StreamSeek.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

TCustomHeadStream::TCustomHeadStream(TStream* tail, bool ownsTail) : ownsTail_(ownsTail), tail_(tail) { Reset(); }

TCustomHeadStream::~TCustomHeadStream() {
  if (ownsTail_) delete tail_;
}

void TCustomHeadStream::RewindTail() {
  if (tail_) tail_->Seek(0, soBeginning);
}

void TCustomHeadStream::Reset() {
  head_.clear();
  head_.shrink_to_fit();
  position_ = 0;
  size_ = TailSize();
  RewindTail();
}

void TCustomHeadStream::Reset(const void* buffer, int32_t count) {
  if (count < 0) throw EWriteError(SWriteError);
  // vector::resize only reallocates when the head size changes.
  head_.resize(static_cast<size_t>(count));
  if (count > 0) std::memcpy(head_.data(), buffer, static_cast<size_t>(count));
  position_ = 0;
  size_ = count + TailSize();
  RewindTail();
}

void TCustomHeadStream::ResetHead(int32_t value) {
  auto v = static_cast<uint32_t>(value);
  // The lowest byte goes first: 300 is 0x12C and gives 2C 01 00 00.
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  Reset(b, 4);
}

int64_t TCustomHeadStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t h = HeadSize();
  int64_t done = 0;
  if (position_ < h) {
    // With a head of 4, position 2 and count 10, the head gives 2 bytes and the loop below asks
    // the tail for 8.
    int64_t k = std::min(count, h - position_);
    std::memcpy(out, head_.data() + position_, static_cast<size_t>(k));
    position_ += k;
    count -= k;
    done = k;
    // The tail starts right behind the head.
    if (position_ == h) RewindTail();
    if (count == 0) return done;
  }
  // A tail may return fewer bytes than asked for, so reading goes on until it gives none.
  while (count > 0 && tail_) {
    int64_t r = tail_->Read(out + done, count);
    if (r <= 0) break;
    done += r;
    count -= r;
  }
  if (position_ >= h && tail_) position_ = h + tail_->Position();
  return done;
}

int64_t TCustomHeadStream::Write(const void*, int64_t) { throw Exception("Can not write"); }

void TCustomHeadStream::SetSize(int64_t) { throw Exception("Can not change Size"); }

int64_t TCustomHeadStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = SeekTarget(offset, origin, position_, size_);
  const int64_t h = HeadSize();
  // Inside the head the tail stays where it is, as Read rewinds it on crossing over. Behind it the
  // tail moves too: with a head of 4, target 10 puts the tail at 6.
  if (target < h || !tail_) position_ = target;
  else position_ = h + tail_->Seek(target - h, soBeginning);
  return position_;
}

}  // namespace kv
