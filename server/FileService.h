#pragma once
// The per-user file service ("#FILESERV" requests), present with
// soSupportFile: files the application hands out through OnGetFileService,
// read, written and positioned under an alias.
#include <map>
#include <memory>
#include <string>

#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"

namespace kv {

class TmList;
class TkvUser;

class TkvServerFileService : public TObject {
public:
  explicit TkvServerFileService(TkvUser* aUser = nullptr);
  ~TkvServerFileService() override;
  std::string ClassName() const override { return "TkvServerFileService"; }
  // Runs the file command of aRequest; aReply arrives holding ID and RESULT
  // True. False: the command failed (the open files stay as they were).
  virtual bool HandleCommand(TmList* aRequest, TmList* aReply);
  int32_t OpenCount() const { return static_cast<int32_t>(files_.size()); }

private:
  bool Run(TmList* aRequest, TmList* aReply);
  bool Open(TmList* aRequest, TmList* aReply);

  TkvUser* user_;
  const uint32_t identity_;
  std::map<std::string, std::unique_ptr<TStream>> files_;
};

}  // namespace kv
