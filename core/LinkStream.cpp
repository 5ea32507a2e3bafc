/*
 * Presents several streams as one by keeping the index of the current stream and a position over
 * the whole. Read takes bytes from where the current stream stands and rewinds the next one on
 * reaching it, while Seek turns a whole position into a stream and an offset. The sizes are summed
 * in Reset, so the listed streams must stay alive, unchanged in size and unmoved by others between
 * calls.
 */
#include "core/LinkStream.h"

#include "core/StreamSeek.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

TCustomLinkStream::TCustomLinkStream(std::initializer_list<TStream*> streams) {
  ListRewound(streams.begin(), streams.size());
}

TCustomLinkStream::TCustomLinkStream(const std::vector<TStream*>& streams) {
  ListRewound(streams.data(), streams.size());
}

TCustomLinkStream::TCustomLinkStream(const TList& list) {
  for (Pointer p : list.Items()) streams_.push_back(static_cast<TStream*>(p));
  Reset();
}

void TCustomLinkStream::ListRewound(const TStream* const* first, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto* s = const_cast<TStream*>(first[i]);
    s->Seek(0, soBeginning);
    streams_.push_back(s);
  }
  Reset();
}

void TCustomLinkStream::AddStream(TStream* s) { streams_.push_back(s); }

void TCustomLinkStream::Reset() {
  size_ = 0;
  for (TStream* s : streams_) size_ += s->Size();
  current_ = 0;
  position_ = 0;
}

TStream* TCustomLinkStream::GetStreams(int32_t i) const {
  if (i < 0 || i >= StreamCount()) throw EListError(Format(SListIndexError, i));
  return streams_[static_cast<size_t>(i)];
}

int64_t TCustomLinkStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || current_ >= streams_.size()) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  for (;;) {
    int64_t r = streams_[current_]->Read(out + done, count - done);
    // A read that comes back short counts as the end of that stream.
    if (r > 0) done += r;
    if (done >= count || current_ + 1 >= streams_.size()) break;
    ++current_;
    streams_[current_]->Seek(0, soBeginning);
  }
  position_ += done;
  return done;
}

int64_t TCustomLinkStream::Write(const void*, int64_t) { throw Exception("Can not write"); }

void TCustomLinkStream::SetSize(int64_t) { throw Exception("Can not change Size"); }

int64_t TCustomLinkStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t target = ClampedSeekTarget(offset, origin, position_, size_);
  int64_t passed = 0;
  for (size_t i = 0; i < streams_.size(); ++i) {
    int64_t n = streams_[i]->Size();
    // With sizes 10 and 20, target 15 lands at offset 5 of the second stream, and target 10 stays
    // at the end of the first, from where Read moves on.
    if (target <= passed + n || i + 1 == streams_.size()) {
      current_ = i;
      streams_[i]->Seek(target - passed, soBeginning);
      break;
    }
    passed += n;
  }
  position_ = target;
  return position_;
}

}  // namespace kv
