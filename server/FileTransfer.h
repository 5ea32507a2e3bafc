#pragma once
// The server half of the "FileService" plug-in: whole files in numbered
// chunks (download), appended chunks (upload), directory lists and named
// streams handed to and from the application. Client file names stay inside
// DownloadPath and UploadPath; each user has a transfer of its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/Plugins.h"

namespace kv {

class TkvUser;

using TOnGetStream = std::function<std::unique_ptr<TStream>(TObject* Sender, const std::string& aName)>;
using TOnPutStream = std::function<bool(TObject* Sender, const std::string& aName, TStream* AStream)>;
using TOnFinish = std::function<void(TObject* Sender, TObject* aUser, TStream* aStream)>;

class TKVServerFileService : public TKvServerPlugin {
public:
  explicit TKVServerFileService(TComponent* AOwner = nullptr);
  ~TKVServerFileService() override;
  std::string ClassName() const override { return "TKVServerFileService"; }

  void LoadFromStream(TStream* aStream) override;
  bool DoResponse(TObject* aUser, TpiList* aResult) override;

  // Folders are kept with a trailing "\" when not empty.
  const std::string& DownloadPath() const { return downloadPath_; }
  void SetDownloadPath(const std::string& Value);
  const std::string& UploadPath() const { return uploadPath_; }
  void SetUploadPath(const std::string& Value);

  TOnGetStream OnGetStream;
  TOnPutStream OnPutStream;
  TOnFinish OnFinish;

private:
  class TTransfer;
  bool Open(TkvUser* aUser, TpiList* aResult);
  bool OpenUpload(TkvUser* aUser);
  bool Down(TkvUser* aUser, TpiList* aResult);
  void List(TpiList* aResult);
  TTransfer* Current(TkvUser* aUser);
  void Close(TkvUser* aUser);

  // The request of the current call (under the plug-in lock).
  TMemoryStream received_;
  std::string command_;
  std::string fileName_;
  std::string streamName_;
  std::string listMask_;
  int32_t chunk_ = 0;
  uint32_t packetSize_ = 0;
  std::string downloadPath_;
  std::string uploadPath_;
};

}  // namespace kv
