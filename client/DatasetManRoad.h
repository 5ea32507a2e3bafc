#pragma once
// Helpers the client datasets share on their way through the request: the
// request lock held for a whole request, a flag set for a scope, and the
// text of a refusal.
#include <optional>
#include <string>

#include "client/Request.h"

namespace kv {

// Holds a socket request's request lock from filling its list to the end of
// the wait (other requests only go through their own road).
class TDsmRequestHold {
public:
  explicit TDsmRequestHold(TCustomRequest* aRequest) {
    if (auto* socket = dynamic_cast<TSocketRequest*>(aRequest)) scope_.emplace(*socket);
  }

private:
  std::optional<TRequestScope> scope_;
};

// Sets a flag for a scope and puts back what it was.
class TDsmFlag {
public:
  TDsmFlag(bool& aFlag, bool aValue) : flag_(aFlag), saved_(aFlag) { flag_ = aValue; }
  ~TDsmFlag() { flag_ = saved_; }
  TDsmFlag(const TDsmFlag&) = delete;
  TDsmFlag& operator=(const TDsmFlag&) = delete;

private:
  bool& flag_;
  bool saved_;
};

// aText (which ends in CR LF) followed by the request's last error.
inline std::string DsmError(const char* aText, TCustomRequest* aRequest) {
  return std::string(aText) + (aRequest ? aRequest->LastError() : std::string());
}

}  // namespace kv
