#pragma once
// Tabulon, the sample database server: a sample server that serves the
// alias "DBDEMOS" through a database provider, checks logins against its
// users file and announces every login and logout to the connected clients.
#include <memory>
#include <string>
#include <vector>

#include "samples/common/SampleServer.h"

namespace kv {
class TKvBDEDataProvider;
}

namespace kv::tabulon {

struct TTabulonOptions : samples::TServerOptions {
  TTabulonOptions() { UsersFile = "tabulon.users"; }
  // Where the sample database is copied to and served from when no alias
  // file defines "DBDEMOS".
  std::string DatabaseFile = "DBDEMOS.db";
  // The sample database that copy is made from; "": the one installed with
  // the program (SampleDatabaseCandidates).
  std::string SampleDatabase;
};

// Where the program looks for its sample database, in order: next to the
// program, then in its installed data folder.
std::vector<std::string> SampleDatabaseCandidates();

// The database the server's provider serves.
inline constexpr char kDemoAlias[] = "DBDEMOS";

class TTabulon : public samples::TSampleServer {
public:
  // The log: connections, logins, refusals; never a password, except the
  // generated one on a first start.
  TTabulon(const TTabulonOptions& aOptions, samples::TLogEvent aLog);
  // Closes the server and drops the alias it registered.
  ~TTabulon() override;
  TKvBDEDataProvider* Provider() const { return provider_.get(); }

protected:
  void LoggedIn(TkvUser* aUser, const std::string& aUserName) override;
  // Reads the alias file (--aliases or KAVLON_ALIASES) and opens the
  // database "DBDEMOS" it defines; without one, the copy in DatabaseFile or
  // the sample database it is made from must be there.
  void CheckSettings() override;
  // Without an alias file that defines "DBDEMOS": copies the sample database
  // to DatabaseFile on the first start and serves the copy.
  void PrepareOpen() override;

private:
  void UserDisconnect(TkvUser* aUser);
  // Registers "DBDEMOS" as the SQLite file aPath, this server's own.
  void ServeCopy(const std::string& aPath);

  TTabulonOptions options_;
  std::unique_ptr<TKvBDEDataProvider> provider_;
  bool ownAlias_ = false;  // "DBDEMOS" is this server's copy, registered by it
  std::string sample_;     // the sample database to copy on a first start
};

// The program: options, the server, and the main loop until SIGINT or
// SIGTERM. Returns the exit code.
int TabulonMain(int argc, char** argv);

}  // namespace kv::tabulon
