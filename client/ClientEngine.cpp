#include "client/ClientEngine.h"

#include "client/Request.h"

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

void TClientEngine::DoReceiveData(TObject* Sender, std::unique_ptr<TMemoryStream>& Stream) {
  TLock lock(lock_);
  TSocketRequest* owner = owner_;
  if (!owner || !owner->WorkObject()) return;
  // The frame goes with the work: a reply list may keep its large items in it.
  std::shared_ptr<TMemoryStream> frame(Stream.release());
  owner->WorkObject()->AddRequest(
      owner, [owner, frame](TObject* aThread, const Variant&, TObject*) { owner->DoReceive(aThread, frame); },
      Variant(), nullptr, false);
}

TWaitThread* TClientEngine::GetReqThread() const { return owner_ ? &owner_->WaitObject() : nullptr; }

}  // namespace kv
