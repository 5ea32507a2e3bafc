#include "samples/tabulon/Tabulon.h"

#include <filesystem>

#include "platform/classes/StringLists.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Variant.h"
#include "platform/sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"

namespace kv::tabulon {

using samples::Printable;
using samples::Who;

TTabulon::TTabulon(const TTabulonOptions& aOptions, samples::TLogEvent aLog)
    : TSampleServer("TabulonForm", "[soSyncLogin]", aOptions, std::move(aLog)),
      options_(aOptions),
      provider_(std::make_unique<TKvBDEDataProvider>(nullptr)) {
  Server()->OnDisconnect = [this](TObject*, TObject* aUser) { UserDisconnect(dynamic_cast<TkvUser*>(aUser)); };
  TKvBDEDataProvider& p = *provider_;
  p.SetName("KvBDEDataProvider1");
  p.SetFailOnNoRecordToEdit(true);
  p.SetDefaultDatabase(kDemoAlias);
  p.SetSweepInterval(0);
  p.SetMaxSessionBufferCount(-1);
  p.SessionOnRequest()->SetEnabled(false);
  p.SessionOnRequest()->SetMaxCount(0);
  p.SessionOnRequest()->SetTimeout(20);
  p.SetGraceTime(5);
  p.ExternalResource()->SetEnabled(false);
  p.SetAutoConnect(true);
  p.DBDataProp()->SetTransIsolation(tiDirtyRead);
  p.DBDataProp()->SetHandleShared(false);
  p.SetUpdateWithSQL(false);
  Server()->DBProp()->SetDataprovider(provider_.get());
  Server()->DBProp()->SetUseDB(true);
}

TTabulon::~TTabulon() {
  // Close joins the server's workers: nothing runs the handlers nor uses the
  // provider from here on.
  CloseQuietly();
  Server()->OnDisconnect = nullptr;
  Server()->DBProp()->SetDataprovider(nullptr);
  if (ownAlias_) Session().DeleteAlias(kDemoAlias);
}

void TTabulon::PrepareOpen() {
  if (!options_.AliasFile.empty()) TSession::LoadAliasFile(options_.AliasFile);
  if (Session().IsAlias(kDemoAlias)) {
    Log(std::string("database ") + kDemoAlias + " as the aliases define it");
    return;
  }
  // The served copy takes the changes; the build's file stays as made.
  namespace fs = std::filesystem;
  const fs::path copy = fs::absolute(options_.DatabaseFile);
  if (!fs::exists(copy)) {
    fs::copy_file(KAVLON_DEMO_DB, copy);
    Log("copied the sample database to " + copy.string());
  }
  TStringList params;
  params.Add("PATH=" + copy.string());
  Session().AddAlias(kDemoAlias, "SQLITE", params);
  ownAlias_ = true;
  Log(std::string("database ") + kDemoAlias + ": " + copy.string());
}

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
