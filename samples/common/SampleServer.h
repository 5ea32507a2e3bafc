#pragma once
// What the sample servers share: their options, their components, the login
// check against a users file (or open login), log-safe names, and the
// program around a server: options, --add-user, and the main loop until
// SIGINT or SIGTERM.
#include <functional>
#include <memory>
#include <string>

#include "platform/classes/Component.h"

namespace kv {
class TKavlon;
class TKavlonSockel;
class TkvUser;
}  // namespace kv

namespace kv::samples {

using TLogEvent = std::function<void(const std::string& aLine)>;

struct TServerOptions {
  // -1: the form's port.
  int Port = -1;
  std::string UsersFile;
  // Every login is accepted (local trials only); no users file is used.
  bool OpenLogin = false;
  // An alias file read in place of the one KAVLON_ALIASES names ("": that
  // one); used by servers with a database.
  std::string AliasFile;
  // The one local address to listen on ("": every IPv6 and IPv4 address).
  std::string Listen;
};

// The components of a sample server as a text form: Kavlon1 (a TKavlon on
// port 8899 without a database, with aOptions as its Options set) and its
// socket engine KavlonSockel1.
std::string ServerForm(const std::string& aFormName, const std::string& aOptions);

// The logins of a sample server.
class TSampleLogins {
public:
  TSampleLogins(const TServerOptions& aOptions, TLogEvent aLog) : options_(aOptions), log_(std::move(aLog)) {}
  // The start-up check of an existing users file (see TUsersFile::Verify).
  void Verify() const;
  // Makes the users file on a first start (reporting the new admin password
  // once) and logs how many users it holds. Raises when it cannot be made
  // or read.
  void Prepare() const;
  bool Check(const std::string& aUserName, const std::string& aPassword) const;

private:
  TServerOptions options_;
  TLogEvent log_;
};

// A name from the wire, fit for one log line.
std::string Printable(const std::string& aText);
// A message (an error's text) as one log line: control characters become spaces.
std::string OneLine(std::string aText);
// A database's or converter's message fit for the log: the values a client
// sent stand in it quoted ('...', "...", a key's =(...)), and are masked as
// "***"; a quoted name after "field", "column", "parameter", "table", "index"
// or "constraint" stays, since it says what failed.
std::string MaskedMessage(const std::string& aText);
// "#id address" of a user, "-" for none.
std::string Who(TkvUser* aUser);

// A sample server: the components of ServerForm, the login check (a login
// that passes is logged and handed to LoggedIn) and the connection log, in
// which every failed request has a line: "request failed: NAME #id address:
// KIND: ERRCODE MSG" (MSG on one line with its quoted values masked, left out
// when empty).
class TSampleServer {
public:
  using TLogEvent = samples::TLogEvent;
  TSampleServer(const std::string& aFormName, const std::string& aServerOptions, const TServerOptions& aOptions,
                TLogEvent aLog);
  // Closes the server, then frees the components (the engine first).
  virtual ~TSampleServer();
  TSampleServer(const TSampleServer&) = delete;
  TSampleServer& operator=(const TSampleServer&) = delete;

  // Checks the settings first (CheckSettings, the users file, the port) and
  // raises with the reason before anything is written; then makes the users
  // file on a first start, runs PrepareOpen and listens.
  void Open();
  void Close();
  // The port listened on while open.
  int Port() const;
  TKavlon* Server() const { return server_; }
  TKavlonSockel* Engine() const { return engine_; }
  // The password check. A connection's LOGIN is checked on its own worker
  // before the (main-thread) login handler, which only reads the result; a
  // failed check is delayed there, on that connection only.
  virtual bool CheckLogin(const std::string& aUserName, const std::string& aPassword) const;

protected:
  // A login that passed the check and everything the server does after it
  // (its database connected): logged, then handed here.
  virtual void LoggedIn(TkvUser* aUser, const std::string& aUserName) {}
  // The descendant's own start-up checks, run first; they write nothing.
  virtual void CheckSettings() {}
  // Runs before the server listens.
  virtual void PrepareOpen() {}
  // For destructors of descendants whose handlers use their own members.
  void CloseQuietly() noexcept;
  void Log(const std::string& aLine) const;

private:
  TSampleLogins logins_;
  TLogEvent log_;
  std::unique_ptr<TComponent> form_;
  TKavlon* server_ = nullptr;
  TKavlonSockel* engine_ = nullptr;
};

// The program: parses --port, --listen, --users, --aliases, --open-login,
// --add-user, --version and --help
// (aDefaultUsers when no --users; --help adds aHelpNotes, the program's files
// and environment), then makes the server with aMake, opens it and runs the
// main loop until SIGINT or SIGTERM. Log lines go to standard output, each
// after its time stamp. Returns the exit code (2 for bad options, 1 when the
// server cannot start).
int SampleServerMain(const std::string& aProgram, const std::string& aTitle, const std::string& aDefaultUsers, int argc,
                     char** argv,
                     const std::function<std::unique_ptr<TSampleServer>(const TServerOptions&, TLogEvent)>& aMake,
                     const std::string& aHelpNotes = "");

}  // namespace kv::samples
