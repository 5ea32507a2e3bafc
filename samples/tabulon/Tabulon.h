#pragma once
// Tabulon, the sample database server: a TKavlon with the socket engine, built
// from the text form below, that checks logins against its users file and
// announces every login and logout to the connected clients.
#include <functional>
#include <memory>
#include <string>

#include "platform/classes/Component.h"

namespace kv {
class TKavlon;
class TKavlonSockel;
class TkvUser;
}  // namespace kv

namespace kv::tabulon {

struct TTabulonOptions {
  // -1: the form's port (8899).
  int Port = -1;
  std::string UsersFile = "tabulon.users";
  // Every login is accepted (local trials only); no users file is used.
  bool OpenLogin = false;
};

// The server's components as a text form.
const char* TabulonForm();

class TTabulon {
public:
  // One line of the server's log (connections, logins, refusals; never a
  // password, except the generated one on a first start).
  using TLogEvent = std::function<void(const std::string& aLine)>;

  TTabulon(TTabulonOptions aOptions, TLogEvent aLog);
  // Closes the server, then frees the components (the engine first).
  ~TTabulon();
  TTabulon(const TTabulon&) = delete;
  TTabulon& operator=(const TTabulon&) = delete;

  // Makes the users file on a first start (reporting the new admin password
  // once), then listens. Raises when the file cannot be made or read, or the
  // port cannot be listened on.
  void Open();
  void Close();
  // The port listened on while open.
  int Port() const;
  TKavlon* Server() const { return server_; }
  TKavlonSockel* Engine() const { return engine_; }
  // The check the login handler makes.
  bool CheckLogin(const std::string& aUserName, const std::string& aPassword) const;

private:
  void UserLogin(TkvUser* aUser, const std::string& aUserName, const std::string& aPassword, bool& aAccept);
  void UserDisconnect(TkvUser* aUser);
  void Log(const std::string& aLine) const;

  TTabulonOptions options_;
  TLogEvent log_;
  std::unique_ptr<TComponent> form_;
  TKavlon* server_ = nullptr;
  TKavlonSockel* engine_ = nullptr;
};

// The program: options, the server, and the main loop until SIGINT or
// SIGTERM. Returns the exit code.
int TabulonMain(int argc, char** argv);

}  // namespace kv::tabulon
