#pragma once
// A file on the server read, written and positioned one request per
// operation ("#FILESERV"); the server application decides what the name
// opens.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/rtl/Streams.h"

namespace kv {

class TSocketRequest;
class TmList;

using TOnFileProgress = std::function<void(TObject* Sender, uint32_t aProcess, uint32_t aTotal)>;

class TCustomFileClient : public TObject {
public:
  explicit TCustomFileClient(TSocketRequest* aRequest);
  // Closes the file first.
  ~TCustomFileClient() override;
  TCustomFileClient(const TCustomFileClient&) = delete;
  TCustomFileClient& operator=(const TCustomFileClient&) = delete;

  // Every operation raises "File Service Error" + the request's error when
  // its request fails.
  void Open(const std::string& FileName, uint16_t Mode);
  // Sends nothing when the request is not connected or no file is open.
  void Close();
  // At most Count bytes into Buf; returns how many.
  int32_t Read(void* Buf, int32_t Count);
  void Write(const void* Buf, int32_t Count);
  int32_t GetPosition();
  int32_t SetPosition(int32_t P);
  int32_t Size();
  // Upload from Source to the end of Source; Count 0 starts at its start.
  int32_t CopyFrom(TStream& Source, int32_t Count);
  // Download from the position (from the start for Count 0) to the end.
  int32_t CopyTo(TStream& Dest, int32_t Count);
  void Cancel() { cancel_ = true; }

  int32_t BufferSize() const { return bufferSize_; }
  // 1 to 2048000 bytes.
  void SetBufferSize(int32_t Value);
  bool IsOpen() const { return open_; }
  const std::string& Alias() const { return alias_; }
  int32_t Position() const { return position_; }
  TOnFileProgress OnProgress;

protected:
  virtual void progress(uint32_t Current, uint32_t Total);

private:
  // Sends the request list (TYPE, ID, COMMAND, then Fill) and waits; raises
  // on failure. The reply stays in reply_ until the next call.
  void Call(const char* Command, const std::function<void(TmList&)>& Fill);
  [[noreturn]] void ShowError();

  TSocketRequest* request_;
  std::string alias_;
  int32_t position_ = 0;
  bool open_ = false;
  std::unique_ptr<TmList> reply_;
  TMemoryStream transfer_;
  int32_t bufferSize_ = 8192;
  bool cancel_ = false;
};

class TFileClient : public TCustomFileClient {
public:
  using TCustomFileClient::TCustomFileClient;
  std::string ClassName() const override { return "TFileClient"; }
};

}  // namespace kv
