#include "server/DataProvider.h"

#include "core/MessageList.h"
#include "server/User.h"

namespace kv {

void PutErrResult(TkvResult& R, const std::string& Msg, int32_t Code) {
  R.Result = false;
  R.ErrCode = Code;
  R.Msg = Msg;
  R.Reply = nullptr;
  R.NoReply = false;
}

void SendDBResult(TkvUser* aUser, TkvResult& R) {
  try {
    if (!aUser->GetStop() && !R.NoReply) {
      if (!R.Result)
        aUser->SendResult(false, R.Msg, R.ErrCode);
      else if (!R.Reply)
        aUser->SendResult(true, R.Msg, R.ErrCode);
      else if (!aUser->Send(R.Reply))
        aUser->SendResult(false, "Max packet limit exceeded", 99103);
    }
  } catch (...) {
  }
  if (R.Reply && R.Reply != aUser->ReplyList()) delete R.Reply;
  R.Reply = nullptr;
}

}  // namespace kv
