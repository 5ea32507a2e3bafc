#pragma once
// Tabulon, the sample database server: a sample server that checks logins
// against its users file and announces every login and logout to the
// connected clients.
#include <string>

#include "samples/common/SampleServer.h"

namespace kv::tabulon {

struct TTabulonOptions : samples::TServerOptions {
  TTabulonOptions() { UsersFile = "tabulon.users"; }
};

class TTabulon : public samples::TSampleServer {
public:
  // The log: connections, logins, refusals; never a password, except the
  // generated one on a first start.
  TTabulon(const TTabulonOptions& aOptions, samples::TLogEvent aLog);
  ~TTabulon() override;

protected:
  void LoggedIn(TkvUser* aUser, const std::string& aUserName) override;

private:
  void UserDisconnect(TkvUser* aUser);
};

// The program: options, the server, and the main loop until SIGINT or
// SIGTERM. Returns the exit code.
int TabulonMain(int argc, char** argv);

}  // namespace kv::tabulon
