/*
 * Moves whole files and named streams between client and server as a series of plug-in commands.
 * The public methods store their arguments in members and call Run, which sets command_ and
 * executes; SaveToStream then picks the members to write by that command. A download needs a
 * successful Open, which supplies the chunk count, and an upload needs OpenUpload; both transfers
 * end through Finish, which sends CLOSE. Content to be sent waits in data_, which uploads and the
 * Put methods share.
 */
#include "client/FileTransfer.h"

#include <algorithm>
#include <vector>

#include "client/RequestBase.h"
#include "core/KvBase.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/Exceptions.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/FileLocal.h"

namespace kv {

namespace {
namespace KV_UNIT {

// Writes a 32-bit byte count and then the bytes, without a terminator: "LIST" goes as 4 and four
// bytes, an empty text as the count 0 alone.
void WriteString(TStream& aStream, const std::string& aText) {
  aStream.WriteUInt32(static_cast<uint32_t>(aText.size()));
  if (!aText.empty()) aStream.WriteBuffer(aText.data(), static_cast<int64_t>(aText.size()));
}

}  // namespace KV_UNIT
}  // namespace

TKVClientFileService::TKVClientFileService(TComponent* AOwner) : TKvClientPlugin(AOwner) {
  SetServiceName("FileService");
}

void TKVClientFileService::SaveToStream(TStream& aStream) {
  KV_UNIT::WriteString(aStream, command_);
  if (command_ == "OPEN" || command_ == "OPENUPLOAD") {
    KV_UNIT::WriteString(aStream, fileName_);
    aStream.WriteUInt32(packetSize_);
  } else if (command_ == "LIST") {
    KV_UNIT::WriteString(aStream, listMask_);
  } else if (command_ == "DOWN") {
    aStream.WriteInt32(chunk_);
  } else if (command_ == "UPLOAD") {
    data_.SetPosition(0);
    // The chunk goes without a length of its own and takes up the rest of the body, so nothing may
    // be written after it.
    aStream.CopyFrom(data_, data_.Size());
  } else if (command_ == "GETSTREAM") {
    KV_UNIT::WriteString(aStream, streamName_);
  } else if (command_ == "PUTSTREAM") {
    KV_UNIT::WriteString(aStream, streamName_);
    data_.SetPosition(0);
    aStream.CopyFrom(data_, data_.Size());
  }
  // The content is dropped once written, so each UPLOAD or PUTSTREAM has to fill data_ again
  // before Run.
  data_.Clear();
}

bool TKVClientFileService::Run(const char* aCommand, bool aNoWait) {
  command_ = aCommand;
  return Execute(aNoWait);
}

bool TKVClientFileService::Open(const std::string& aFileName) {
  fileName_ = aFileName;
  if (!Run("OPEN")) return false;
  // A reply without COUNT gives 0, and DownloadStream then asks for no chunk. A failed Open leaves
  // the count of the previous file.
  chunkCount_ = Result()->Read("COUNT", Variant(0)).AsInteger();
  return true;
}

bool TKVClientFileService::OpenUpload(const std::string& aFileName) {
  fileName_ = aFileName;
  return Run("OPENUPLOAD");
}

void TKVClientFileService::Close() { Run("CLOSE"); }

// The outcome of CLOSE is ignored, so the caller gets the result of the transfer itself.
bool TKVClientFileService::Finish(bool aResult) {
  Close();
  return aResult;
}

bool TKVClientFileService::FileList(TStrings& aList, const std::string& aMask) {
  listMask_ = aMask;
  if (!Run("LIST")) return false;
  aList.SetText(Result()->Read("DATA", Variant(std::string())).AsString());
  return true;
}

bool TKVClientFileService::DownloadStream(TStream& aStream) {
  cancel_ = false;
  TMemoryStream chunk;
  // Chunks are numbered from 1: a count of 3 asks for 1, 2 and 3. A Cancel after the last chunk
  // comes too late and the result is still true.
  for (int32_t n = 1; n <= chunkCount_; ++n) {
    if (cancel_) return Finish(false);
    chunk_ = n;
    // A chunk that did not come would leave a hole in the file.
    if (!Run("DOWN")) return Finish(false);
    chunk.Clear();
    Result()->ReadStream("DATA", chunk);
    if (chunk.Size() == 0) return Finish(false);
    aStream.WriteBuffer(chunk.Memory(), chunk.Size());
    if (OnProgress) OnProgress(this, n, chunkCount_);
  }
  return Finish(true);
}

bool TKVClientFileService::Download(const std::string& aFileName) {
  // Creates or empties the local file before the first chunk is asked for; a transfer that ends
  // early leaves the part received.
  TFileStream file(aFileName, fmCreate);
  return DownloadStream(file);
}

bool TKVClientFileService::UploadStream(TStream& aStream) {
  cancel_ = false;
  aStream.SetPosition(0);
  const int64_t size = aStream.Size();
  std::vector<uint8_t> piece;
  // Cancel is tested before the end of the stream, so a Cancel during the last progress call gives
  // false although each piece was sent.
  while (!cancel_) {
    const int64_t left = aStream.Remaining();
    if (left <= 0) return Finish(true);
    // With PacketSize 4096, 10000 bytes go as 4096, 4096 and 1808; with PacketSize 0 everything
    // left goes as one piece.
    piece.resize(static_cast<size_t>(packetSize_ > 0 ? std::min<int64_t>(packetSize_, left) : left));
    aStream.ReadBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    data_.Clear();
    data_.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    // A refused chunk would leave a hole in the file.
    if (!Run("UPLOAD")) return Finish(false);
    // Progress counts bytes here, whereas DownloadStream counts chunks.
    if (OnProgress) OnProgress(this, static_cast<int32_t>(aStream.Position()), static_cast<int32_t>(size));
  }
  return Finish(false);
}

bool TKVClientFileService::Upload(const std::string& aFileName) {
  if (!FileExists(aFileName)) throw Exception("Can not find file " + aFileName);
  TFileStream file(aFileName, fmOpenRead | fmShareDenyNone);
  return UploadStream(file);
}

bool TKVClientFileService::GetStream(const std::string& aName, TStream& aStream) {
  streamName_ = aName;
  if (!Run("GETSTREAM")) return false;
  Result()->ReadStream("DATA", aStream);
  return true;
}

bool TKVClientFileService::PutStream(const std::string& aName, TStream& aStream, bool aNoWait) {
  data_.Clear();
  // Copied, because SaveToStream sends from data_ and not from the caller's stream.
  data_.CopyFrom(aStream, 0);
  streamName_ = aName;
  return Run("PUTSTREAM", aNoWait);
}

bool TKVClientFileService::PutBuffer(const std::string& aName, const void* aBuffer, int32_t aCount, bool aNoWait) {
  data_.Clear();
  // A count of zero or less leaves aBuffer unread and sends the name with empty content.
  if (aCount > 0) data_.WriteBuffer(aBuffer, aCount);
  streamName_ = aName;
  return Run("PUTSTREAM", aNoWait);
}

namespace {
[[maybe_unused]] const bool clientFileServiceRegistered = [] {
  RegisterClass<TKVClientFileService>("TKVClientFileService", "TComponent")
      .String("ServiceName", &TKVClientFileService::ServiceName, &TKVClientFileService::SetServiceName)
      .Component("Request", &TKVClientFileService::Request, &TKVClientFileService::SetRequest)
      .String("FileName", &TKVClientFileService::FileName, &TKVClientFileService::SetFilename);
  return true;
}();
}  // namespace

}  // namespace kv
