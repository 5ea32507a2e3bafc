#include "client/ClientEngine.h"

#include <thread>

#include "client/Request.h"
#include "core/HeadStream.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

TClientEngine::TClientEngine(TComponent* AOwner) : TKVBase(AOwner) { ResetReader(); }

TClientEngine::~TClientEngine() {
  if (reader_) reader_->Stop();
}

void TClientEngine::ResetReader() {
  auto reader = std::make_unique<TByteReaderClient>();
  reader->SetMaximum(maxReplySize_);
  reader->OnData = [this](TObject* Sender, std::unique_ptr<TMemoryStream>& Stream) { DoReceiveData(Sender, Stream); };
  if (reader_) reader->OnProgress = reader_->OnProgress;
  reader_ = std::move(reader);
}

void TClientEngine::SetMaxReplySize(int32_t Value) {
  maxReplySize_ = Value;
  reader_->SetMaximum(Value);
}

void TClientEngine::SetOwner(TSocketRequest* aOwner) {
  // Waits for a callback into the old owner that runs now.
  TLock lock(lock_);
  owner_ = aOwner;
}

void TClientEngine::DoRead(const void* Buf, int32_t Count) {
  TLock lock(lock_);
  TSocketRequest* owner = owner_;
  if (owner && owner->HasOption(doUnBound)) {
    if (owner->OnReceiveUnboundData) {
      const void* data = Buf;
      owner->OnReceiveUnboundData(owner, data, Count);
    }
    return;
  }
  if (!reader_->Write(Buf, Count, true) && reader_->isStop()) {
    // A frame the reader refused leaves the stream unreadable: end the
    // connection, so that a waiting request learns of it at once.
    DoClose();
  }
}

void TClientEngine::DoDisconnected(TObject* Sender) {
  TLock lock(lock_);
  if (owner_) owner_->DoDisConnected(Sender);
}

void TClientEngine::DoReceiveData(TObject* /*Sender*/, std::unique_ptr<TMemoryStream>& Stream) {
  TLock lock(lock_);
  TSocketRequest* owner = owner_;
  if (!owner || !owner->WorkObject()) return;
  // The frame goes with the work: a reply list may keep its large items in it.
  std::shared_ptr<TMemoryStream> frame(Stream.release());
  owner->WorkObject()->AddRequest(
      owner, [owner, frame](TObject* aThread, const Variant&, TObject*) { owner->DoReceive(aThread, frame); },
      Variant(), nullptr, false);
}

bool TClientEngine::SendPieces(TStream& Stream, bool Pace) {
  constexpr int64_t kPieceSize = 8192;
  // The pause (when pacing) goes between pieces only: other threads run, no
  // event is pumped, and the send waits while the socket takes nothing.
  uint8_t piece[kPieceSize];
  Stream.SetPosition(0);
  bool first = true;
  for (;;) {
    const int64_t n = Stream.Read(piece, kPieceSize);
    if (n <= 0) return true;
    if (!first && Pace) std::this_thread::yield();
    first = false;
    if (SendBuf(piece, static_cast<int32_t>(n)) < n) return false;
  }
}

bool TClientEngine::Post(TmList& List) {
  TSocketRequest* owner = owner_;
  auto stream = std::make_unique<TMemoryStream>();
  List.SaveToStream(*stream);
  if (owner) {
    stream = owner->DoStream(std::move(stream), true);
    List.AssignEvent(owner);
  }
  if (!DoGetConnected()) return false;
  THeadStream frame(stream.get(), false);
  if (LengthPrefix) frame.ResetHead(static_cast<int32_t>(stream->Size() + 4));
  TLock sendLock(sendLock_);
  return SendPieces(frame, owner && owner->BulkPacketSize() > 0);
}

TSignalResult TClientEngine::Exchange(TmList& List, bool Blocking, int32_t TimeOutMs) {
  if (Blocking) {
    PrepareBlockData();
    TScopeExit finish([this] { FinishBlockData(); });
    if (!Post(List)) return sgSignaled;  // the connection dropped: never matched
    return ReadBlockData(TimeOutMs);
  }
  TWaitThread* wait = GetReqThread();
  if (!wait || !wait->PrepareSignal()) return sgError;
  bool sent = false;
  try {
    sent = Post(List);
  } catch (...) {
    wait->Abandon();
    throw;
  }
  if (!sent) {
    wait->Abandon();
    return sgSignaled;
  }
  return wait->WaitSignal(TimeOutMs);
}

TWaitThread* TClientEngine::GetReqThread() const { return owner_ ? &owner_->WaitObject() : nullptr; }

}  // namespace kv
