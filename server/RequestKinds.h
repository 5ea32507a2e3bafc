#pragma once
// The request kinds the user's dispatcher serves itself, in table order, and
// the server-wide interface that handles them. A server without a handler
// answers every built-in kind but SERVICE as one no one serves.
#include <array>
#include <cstdint>
#include <string_view>

namespace kv {

class TkvUser;
class TmList;

enum TkvRequestKind : int32_t {
  rkLogin,
  rkBroadcast,
  rkUserList,
  rkService,
  rkClientMsg,
  rkLock,
  rkUnlock,
  rkCheckLock,
  rkBOExec,
  rkServerTime,
  rkPlugin,
  rkWaitMsg,
  rkWaitMsgResponse,
  rkUniqueID,
  rkGlobalVar,
  rkFileService,
  rkShakeHand
};

inline constexpr std::array<std::string_view, 17> kvRequestKindNames = {
    "LOGIN",   "BROADCAST", "USERLIST", "SERVICE", "CLIENTMSG", "LOCK",      "UNLOCK",    "CHKLOCK", "BOEXEC",
    "SVRTIME", "PLUGIN",    "WAMSG",    "WARMSG",  "UNIQUEID",  "GLOBALVAR", "#FILESERV", "SHAKHAND"};

// The kind's index, ASCII case ignored; -1 when aType is not a built-in kind.
int32_t kvFindRequestKind(std::string_view aType);

class TkvRequestKinds {
public:
  virtual ~TkvRequestKinds() = default;
  // Runs the handler of a built-in kind (never rkService) for aUser, inside
  // its Parse. aList is the request.
  virtual void Execute(TkvUser* aUser, TkvRequestKind aKind, TmList* aList) = 0;
};

}  // namespace kv
