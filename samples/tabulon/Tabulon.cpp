#include "samples/tabulon/Tabulon.h"

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Variant.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"

namespace kv::tabulon {

using samples::Printable;
using samples::Who;

TTabulon::TTabulon(const TTabulonOptions& aOptions, samples::TLogEvent aLog)
    : TSampleServer("TabulonForm", "[soSyncLogin]", aOptions, std::move(aLog)) {
  Server()->OnDisconnect = [this](TObject*, TObject* aUser) { UserDisconnect(dynamic_cast<TkvUser*>(aUser)); };
}

TTabulon::~TTabulon() { CloseQuietly(); }

void TTabulon::LoggedIn(TkvUser*, const std::string& aUserName) {
  Server()->BroadcastMsg("LOGIN", Variant::ArrayOf({Variant(aUserName)}), nullptr);
}

void TTabulon::UserDisconnect(TkvUser* aUser) {
  if (!aUser) return;
  const std::string name = aUser->UserInfo().UserName;
  Log("logout: " + Printable(name) + " " + Who(aUser));
  Server()->BroadcastMsg("LOGOUT", Variant::ArrayOf({Variant(name)}), nullptr);
}

// ---- the program ---------------------------------------------------------------------

int TabulonMain(int argc, char** argv) {
  return samples::SampleServerMain(
      "tabulon", "Tabulon, a database server", "tabulon.users", argc, argv,
      [](const samples::TServerOptions& aOptions, samples::TLogEvent aLog) -> std::unique_ptr<samples::TSampleServer> {
        TTabulonOptions options;
        static_cast<samples::TServerOptions&>(options) = aOptions;
        return std::make_unique<TTabulon>(options, std::move(aLog));
      });
}

}  // namespace kv::tabulon
