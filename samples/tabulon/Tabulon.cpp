/*
 * Serves the alias DBDEMOS through one database provider and tells connected clients when a user
 * logs in or out. The constructor configures the provider and hands it to the server.
 * CheckSettings then settles where the alias comes from, and PrepareOpen makes the served copy if
 * there is none yet. The two share ownAlias_, true once ServeCopy has registered the alias, and
 * sample_, the file picked for a first start, so CheckSettings has to run first. The destructor
 * undoes this in reverse: server closed, provider detached, own alias dropped.
 */
#include "samples/tabulon/Tabulon.h"

#include <filesystem>

#include "platform/classes/StringLists.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Variant.h"
#include "sql/Session.h"
#include "samples/common/StartChecks.h"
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
  // DoCreateDatabase then connects while the user's database is being made, unless its event
  // handler or sessions on request delay it, so a bad database shows up at login.
  p.SetAutoConnect(true);
  p.DBDataProp()->SetTransIsolation(tiDirtyRead);
  p.DBDataProp()->SetHandleShared(false);
  // Change lists go through an edited table (UpdateByTable), not through built statements.
  p.SetUpdateWithSQL(false);
  // A new user takes over a departed user's connection, reset, rather than
  // opening one of its own.
  p.SetIdleConnections(8);
  // A login whose database fails is refused by the server: logged as failed.
  p.OnDatabaseConnectError = [this](TObject*, TObject* aUser, const std::string& aMsg) {
    auto* user = dynamic_cast<TkvUser*>(aUser);
    Log("login failed: " + Printable(user ? user->UserInfo().UserName : std::string()) + " " + Who(user) +
        ": database " + kDemoAlias + ": " + samples::OneLine(aMsg));
  };
  // The server gets a plain pointer; provider_ stays the owner, so the destructor takes the
  // pointer back before the provider is freed.
  Server()->DBProp()->SetDataprovider(provider_.get());
  Server()->DBProp()->SetUseDB(true);
}

TTabulon::~TTabulon() {
  // Close joins the server's workers: nothing runs the handlers nor uses the
  // provider from here on.
  CloseQuietly();
  Server()->OnDisconnect = nullptr;
  Server()->DBProp()->SetDataprovider(nullptr);
  // An alias that came from an alias file is not this server's and stays registered.
  if (ownAlias_) Session().DeleteAlias(kDemoAlias);
}

std::vector<std::string> SampleDatabaseCandidates() {
  const std::string folder = samples::ProgramFolder();
  // Without a program folder there is no place to name, and CheckSettings ends in its exception
  // unless a sample database or an earlier copy is given.
  if (folder.empty()) return {};
  return {folder + "/DBDEMOS.db", folder + "/" KAVLON_SAMPLE_DATA_FROM_BIN "/DBDEMOS.db"};
}

void TTabulon::CheckSettings() {
  namespace fs = std::filesystem;
  const std::string aliasFile = samples::NamedAliasFile(options_.AliasFile);
  if (!aliasFile.empty()) {
    samples::CheckAliasFile(aliasFile);
    TSession::LoadAliasFile(aliasFile);
  }
  // An alias file's definition wins over any local copy; ownAlias_ stays false, which tells
  // PrepareOpen to copy nothing.
  if (Session().IsAlias(kDemoAlias)) {
    samples::CheckDatabase(kDemoAlias);
    return;
  }
  // Made absolute against the working folder, and again in PrepareOpen, so the folder must not
  // change between the two.
  const fs::path copy = fs::absolute(options_.DatabaseFile);
  std::error_code ec;
  if (!fs::exists(copy, ec)) {
    // A first start: the sample database is copied once every check passed.
    std::vector<std::string> places =
        options_.SampleDatabase.empty() ? SampleDatabaseCandidates() : std::vector{options_.SampleDatabase};
    for (const std::string& place : places)
      if (fs::is_regular_file(place, ec)) {
        // The first regular file wins. DBDEMOS is still unregistered on this return; PrepareOpen
        // registers it after copying.
        sample_ = place;
        return;
      }
    std::string looked;
    for (const std::string& place : places) looked += (looked.empty() ? "" : ", ") + place;
    throw Exception(std::string("the sample database is missing (looked for ") + looked +
                    "); name a database for the alias " + kDemoAlias + " with --aliases or KAVLON_ALIASES");
  }
  // A copy from an earlier start is registered here already, so PrepareOpen only logs its path.
  ServeCopy(copy.string());
  samples::CheckDatabase(kDemoAlias);
}

void TTabulon::ServeCopy(const std::string& aPath) {
  TStringList params;
  params.Add("PATH=" + aPath);
  Session().AddAlias(kDemoAlias, "SQLITE", params);
  // Set after AddAlias has returned: if that raises, the destructor has no alias to delete.
  ownAlias_ = true;
}

void TTabulon::PrepareOpen() {
  if (Session().IsAlias(kDemoAlias) && !ownAlias_) {
    Log(std::string("database ") + kDemoAlias + " as the aliases define it");
    return;
  }
  // The served copy takes the changes; the sample stays as made.
  namespace fs = std::filesystem;
  const fs::path copy = fs::absolute(options_.DatabaseFile);
  if (!ownAlias_) {
    // Without copy options copy_file throws when the target exists, so a database that appeared
    // since CheckSettings is not overwritten.
    fs::copy_file(sample_, copy);
    Log("copied the sample database " + sample_ + " to " + copy.string());
    ServeCopy(copy.string());
  }
  Log(std::string("database ") + kDemoAlias + ": " + copy.string());
}

void TTabulon::LoggedIn(TkvUser*, const std::string& aUserName) {
  Server()->BroadcastMsg("LOGIN", Variant::ArrayOf({Variant(aUserName)}), nullptr);
}

void TTabulon::UserDisconnect(TkvUser* aUser) {
  if (!aUser) return;
  const std::string name = aUser->UserInfo().UserName;
  Log("logout: " + Printable(name) + " " + Who(aUser));
  // Clients get the name as it is; Printable is applied for the log line alone.
  Server()->BroadcastMsg("LOGOUT", Variant::ArrayOf({Variant(name)}), nullptr);
}

// ---- the program ---------------------------------------------------------------------

int TabulonMain(int argc, char** argv) {
  std::string samplePlaces;
  for (const std::string& place : SampleDatabaseCandidates()) samplePlaces += "                      " + place + "\n";
  const std::string notes =
      "Files it creates in the working folder:\n"
      "  tabulon.users       the users file (or --users FILE), made on the first start (mode 0600)\n"
      "                      with the user admin, whose password is printed once\n"
      "  FILE.lock           beside the users file, made by --add-user\n"
      "  DBDEMOS.db          the copy of the sample database it serves, made on the first start\n"
      "                      unless an alias file defines the alias DBDEMOS; SQLite adds\n"
      "                      DBDEMOS.db-wal and DBDEMOS.db-shm while it is open\n"
      "The sample database, looked for in:\n" +
      samplePlaces +
      "Environment:\n"
      "  KAVLON_ALIASES      the alias file, when --aliases is not given (section DBDEMOS:\n"
      "                      DRIVER=SQLITE and PATH=FILE, or DRIVER=POSTGRES and CONNECT=...)\n"
      "  KAVLON_CODEPAGE     the code page of texts (default CP949; UTF-8 for clients that run\n"
      "                      in UTF-8: a client and its server must use the same one)\n"
      "  TZ                  the time zone of the log's time stamps\n";
  return samples::SampleServerMain(
      "tabulon", "Tabulon, a database server", "tabulon.users", argc, argv,
      [](const samples::TServerOptions& aOptions, samples::TLogEvent aLog) -> std::unique_ptr<samples::TSampleServer> {
        TTabulonOptions options;
        // Assigns just the base part: DatabaseFile and SampleDatabase keep their defaults, while
        // UsersFile is replaced by the parsed value.
        static_cast<samples::TServerOptions&>(options) = aOptions;
        return std::make_unique<TTabulon>(options, std::move(aLog));
      },
      notes);
}

}  // namespace kv::tabulon
