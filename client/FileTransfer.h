#pragma once
// The client half of the "FileService" plug-in: downloads and uploads whole
// files in chunks of PacketSize bytes, lists a server folder and passes named
// streams to the server application.
#include <cstdint>
#include <functional>
#include <string>

#include "client/Plugins.h"

namespace kv {

class TStrings;

using TOnProgress = std::function<void(TObject* Sender, int32_t aCnt, int32_t aTotal)>;

class TKVClientFileService : public TKvClientPlugin {
public:
  explicit TKVClientFileService(TComponent* AOwner = nullptr);
  std::string ClassName() const override { return "TKVClientFileService"; }

  void SaveToStream(TStream& aStream) override;

  bool Open(const std::string& aFileName);
  bool OpenUpload(const std::string& aFileName);
  void Close();
  bool FileList(TStrings& aList, const std::string& aMask);
  // After Open: every chunk appended to aStream, then Close. False when
  // cancelled or when a chunk did not come (the transfer then ends).
  bool DownloadStream(TStream& aStream);
  bool Download(const std::string& aFileName);
  // After OpenUpload: aStream in chunks, then Close. False when cancelled or
  // when a chunk was refused (the transfer then ends).
  bool UploadStream(TStream& aStream);
  // Raises "Can not find file " + the name for a missing local file.
  bool Upload(const std::string& aFileName);
  bool GetStream(const std::string& aName, TStream& aStream);
  bool PutStream(const std::string& aName, TStream& aStream, bool aNoWait);
  bool PutBuffer(const std::string& aName, const void* aBuffer, int32_t aCount, bool aNoWait);
  void Cancel() { cancel_ = true; }

  uint32_t PacketSize() const { return packetSize_; }
  void SetPacketSize(uint32_t Value) { packetSize_ = Value; }
  const std::string& FileName() const { return fileName_; }
  void SetFilename(const std::string& Value) { fileName_ = Value; }
  int32_t ChunkCount() const { return chunkCount_; }
  TOnProgress OnProgress;

private:
  bool Run(const char* aCommand, bool aNoWait = false);
  bool Finish(bool aResult);

  bool cancel_ = false;
  TMemoryStream data_;
  uint32_t packetSize_ = 4096;
  std::string fileName_;
  std::string streamName_;
  std::string command_;
  int32_t chunk_ = 0;
  int32_t chunkCount_ = 0;
  std::string listMask_;
};

}  // namespace kv
