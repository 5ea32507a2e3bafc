/*
 * Builds and runs a sample server from a text form and the command line. SampleServerMain parses
 * the options, then either stores one user's password or makes a TSampleServer, opens it and runs
 * the main loop until a signal stops it. The constructor loads the form and hangs handlers on the
 * server; Open runs its checks before it makes the users file and listens. A login crosses two
 * handlers: OnPrepareLogin checks the password and leaves the result in the user's LoginCheck, and
 * OnUserLogin reads and clears it.
 */
#include "samples/common/SampleServer.h"

#include <termios.h>
#include <unistd.h>

#include <asio.hpp>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/WireCodes.h"
#include "platform/app/Application.h"
#include "platform/classes/TextForm.h"
#include "platform/net/Sockets.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"
#include "samples/common/StartChecks.h"
#include "samples/common/UsersFile.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"

namespace kv::samples {

namespace {
// How long a refused login waits on its connection's worker.
constexpr auto kFailedLoginDelay = std::chrono::milliseconds(500);
}  // namespace

std::string ServerForm(const std::string& aFormName, const std::string& aOptions) {
  std::string form = R"(object %NAME%: TComponent
  object Kavlon1: TKavlon
    ConnectProp.Port = 8899
    ConnectProp.ThreadCount = 3
    ConnectProp.ThreadModel = tmSingleThread
    ConnectProp.MaxUsers = 0
    ConnectProp.IdleTimeout = 0
    ConnectProp.ResetIdleTimeOnPing = True
    LockProp.LockByUserName = False
    LockProp.UnLockAllOnDisconnect = True
    DBProp.UseDB = False
    ExpectedMaxUsers = 30
    GraceTime = 2
    Options = %OPTIONS%
    Engine = KavlonSockel1
    SweepOption = swoConnect
    PacketOptions.SegmentPacketSize = 20480
    PacketOptions.Compress = False
    PacketOptions.UseSegmentPacket = True
    PacketOptions.MaxPacket = 2400000
    PacketOptions.TempFolder = 'temp'
    PacketOptions.TempFileUsuage = tfuNever
    PacketOptions.TempFileRequestSize = 40960
    UnBoundOptions.Enabled = False
    UnBoundOptions.UnBoundEnd = ubeEOF
    UnBoundOptions.EOFOption = ubfNull
    UnBoundOptions.CustomEOF = '<EOF>'
    UnBoundOptions.IntStringSizeEnd = '@'
    UnBoundOptions.LoginOnAccept = True
  end
  object KavlonSockel1: TKavlonSockel
  end
end
)";
  // Replaces the first occurrence of a mark. The mark must stand in the form: if find gave npos,
  // replace would throw std::out_of_range.
  auto put = [&form](const std::string& aMark, const std::string& aValue) {
    form.replace(form.find(aMark), aMark.size(), aValue);
  };
  put("%NAME%", aFormName);
  put("%OPTIONS%", aOptions);
  return form;
}

void TSampleLogins::Verify() const {
  if (!options_.OpenLogin) TUsersFile(options_.UsersFile).Verify();
}

void TSampleLogins::Prepare() const {
  if (options_.OpenLogin) {
    if (log_) log_("open login: every login is accepted (for local trials only)");
    return;
  }
  TUsersFile users(options_.UsersFile);
  // A password comes back only when the file was just made; with an existing file the optional is
  // empty and nothing is shown.
  if (std::optional<std::string> password = users.CreateWithAdmin()) {
    // The one time a password is shown: the operator needs it to log in.
    if (log_)
      log_("created the users file " + options_.UsersFile +
           " with the user admin; its password (shown only now): " + *password);
  }
  if (log_) log_("users file " + options_.UsersFile + ": " + std::to_string(users.Load().size()) + " user(s)");
}

bool TSampleLogins::Check(const std::string& aUserName, const std::string& aPassword) const {
  if (options_.OpenLogin) return true;
  return TUsersFile(options_.UsersFile).Check(aUserName, aPassword);
}

// Keeps the first 64 bytes and writes each one outside printable ASCII as four characters, so the
// result has at most 256. A line feed (0x0A) becomes \x0a, which keeps a client's name from
// starting a log line of its own.
std::string Printable(const std::string& aText) {
  std::string out;
  for (unsigned char c : aText.substr(0, 64)) {
    if (c >= ' ' && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string OneLine(std::string aText) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
  // less than a space and be blanked, which would destroy multi-byte text.
  for (char& c : aText)
    if (static_cast<unsigned char>(c) < ' ') c = ' ';
  return aText;
}

namespace {

// isalnum is undefined for negative values other than EOF, hence the cast. Bytes outside ASCII are
// judged by the current C locale.
bool smpWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The word that ends right before aEnd (spaces skipped), lower case.
std::string smpWordBefore(const std::string& aText, size_t aEnd) {
  while (aEnd > 0 && aText[aEnd - 1] == ' ') --aEnd;
  // For "field 'AGE'" with aEnd at the opening quote, the space is skipped and start moves back to
  // the f, which gives "field". If punctuation or the start of the text comes before, the word is
  // empty.
  size_t start = aEnd;
  while (start > 0 && smpWordChar(aText[start - 1])) --start;
  std::string word = aText.substr(start, aEnd - start);
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

// Expects a lower-case word, as smpWordBefore returns it, and compares it whole: "fields" is not a
// name word.
bool smpNameWord(const std::string& aWord) {
  static const char* const kNames[] = {"field", "column", "parameter", "param", "table", "index", "constraint"};
  for (const char* name : kNames)
    if (aWord == name) return true;
  return false;
}

}  // namespace

// Copies the text character by character and replaces each literal it meets in one step. "Key
// (id)=(5) exists" becomes "Key (id)=(***) exists": the first parenthesis follows a space and is
// copied, the second follows "=" and is masked.
std::string MaskedMessage(const std::string& aText) {
  std::string out;
  out.reserve(aText.size());
  size_t i = 0;
  while (i < aText.size()) {
    const char c = aText[i];
    // A quote opens a literal at the start of a word only ("can't" is none);
    // "=(" opens a key's values.
    const bool quote = (c == '\'' || c == '"') && (i == 0 || !smpWordChar(aText[i - 1]));
    const bool keyValues = c == '(' && i > 0 && aText[i - 1] == '=';
    if (!quote && !keyValues) {
      out += c;
      ++i;
      continue;
    }
    const char close = keyValues ? ')' : c;
    // In 'it''s' the search stops at index 3, sees another quote at 4, goes on from 5 and ends at
    // 6, so the whole literal is masked and not just its first half.
    size_t end = aText.find(close, i + 1);
    // A quote inside a literal is doubled.
    while (!keyValues && end != std::string::npos && end + 1 < aText.size() && aText[end + 1] == close)
      end = aText.find(close, end + 2);
    // A literal without its closing mark runs to the end of the text, so a message that was cut
    // short shows no part of the value: 'abc becomes '***.
    const size_t stop = end == std::string::npos ? aText.size() : end + 1;
    // After a name word the literal is copied with its quotes, so field 'AGE' stays while value
    // 'AGE' becomes value '***'. The values of a key are masked whatever word comes before.
    if (quote && smpNameWord(smpWordBefore(aText, i))) out.append(aText, i, stop - i);
    else out += std::string(1, c) + "***" + (end == std::string::npos ? "" : std::string(1, close));
    i = stop;
  }
  return out;
}

std::string Who(TkvUser* aUser) {
  return aUser ? "#" + std::to_string(aUser->Id()) + " " + aUser->UserInfo().Address : std::string("-");
}

// Members are initialized in the order the class declares them: logins_ copies aLog before log_
// moves it away. With the two declarations swapped, logins_ would get an emptied function.
TSampleServer::TSampleServer(const std::string& aFormName, const std::string& aServerOptions,
                             const TServerOptions& aOptions, TLogEvent aLog)
    : logins_(aOptions, aLog), log_(std::move(aLog)), form_(std::make_unique<TComponent>(nullptr)) {
  LoadForm(form_.get(), ServerForm(aFormName, aServerOptions));
  // The names must match those in ServerForm. Both pointers only refer to components of the loaded
  // form and are not to be used once form_ is reset.
  server_ = dynamic_cast<TKavlon*>(form_->FindComponent("Kavlon1"));
  engine_ = dynamic_cast<TKavlonSockel*>(form_->FindComponent("KavlonSockel1"));
  if (!server_ || !engine_) throw Exception("The server form lacks its components");
  // -1 keeps the port in the form, while 0 is passed on and asks for any free port.
  if (aOptions.Port >= 0) server_->ConnectProp()->SetPort(static_cast<uint32_t>(aOptions.Port));
  engine_->SvServer()->SetAddress(aOptions.Listen);
  server_->ConnectProp()->SetOpenLogin(aOptions.OpenLogin);
  server_->OnAccept = [this](TkvUser* aUser, bool&) { Log("connect " + Who(aUser)); };
  server_->OnPrepareLogin = [this](TObject*, TkvUser* aUser, const std::string& aUserName,
                                   const std::string& aPassword) {
    const bool passed = CheckLogin(aUserName, aPassword);
    // Slows guessing down on this connection; other users do not wait for it.
    if (!passed) std::this_thread::sleep_for(kFailedLoginDelay);
    // The name is stored with the result because OnUserLogin accepts the result for that name
    // only.
    aUser->LoginCheck = TkvLoginCheck{true, aUserName, passed};
  };
  server_->OnUserLogin = [this](TObject*, TkvUser* aUser, const std::string& aUserName, const std::string& aPassword,
                                TkvParams*, TkvParams*, bool&, bool& aAccept) {
    // A connection's login was checked on its worker: only the result is read
    // here. Without a connection (a call in the program) the check runs here.
    bool passed = false;
    if (!aUser) {
      passed = CheckLogin(aUserName, aPassword);
    } else {
      const TkvLoginCheck& check = aUser->LoginCheck;
      // All three must hold: a check was made, it passed, and it was made for this very name. A
      // login without a prepared check is therefore refused.
      passed = check.Checked && check.Passed && check.UserName == aUserName;
      // Clearing the result makes it good for one login; the next one needs a new OnPrepareLogin.
      aUser->LoginCheck = TkvLoginCheck{};
    }
    // The handler can only narrow the decision: a login that came in with aAccept false stays
    // refused even if the password is right.
    aAccept = aAccept && passed;
    if (!aAccept) {
      Log("login refused: " + Printable(aUserName) + " " + Who(aUser));
      return;
    }
    // Without a connection nothing follows: the login is done here.
    if (!aUser) {
      Log("login: " + Printable(aUserName) + " -");
      LoggedIn(aUser, aUserName);
    }
  };
  // Logins have lines of their own, and a refusal the client keeps quiet
  // about (a lock already taken) is no failure. Only the kind, the code and
  // the message with its quoted values masked are logged: a request's values
  // may hold secrets.
  server_->OnRequestDone = [this](TObject*, TkvUser* aUser, const std::string& aType,
                                  const TkvRequestOutcome& aOutcome) {
    // Successful requests leave no line here. Failed logins are left out too, since OnUserLogin
    // logs its own refusals.
    if (aOutcome.Result || aOutcome.ErrCode == kErrSilent || SameText(aType, "LOGIN")) return;
    Log("request failed: " + Printable(aUser->UserInfo().UserName) + " " + Who(aUser) + ": " + Printable(aType) + ": " +
        std::to_string(aOutcome.ErrCode) + (aOutcome.Msg.empty() ? "" : " " + OneLine(MaskedMessage(aOutcome.Msg))));
  };
  // A connection's login is done once the server has also connected its
  // database: one that fails there is logged as failed, not as a login.
  server_->OnAfterConnect = [this](TObject*, TkvUser* aUser, bool& aAccept, bool&) {
    if (!aAccept || !aUser) return;
    const std::string name = aUser->UserInfo().UserName;
    Log("login: " + Printable(name) + " " + Who(aUser));
    LoggedIn(aUser, name);
  };
}

TSampleServer::~TSampleServer() {
  CloseQuietly();
  // The components go here, while log_ and logins_, which their handlers use through this, still
  // exist.
  form_.reset();
}

// An exception that leaves a noexcept function ends the program, so Close runs inside Quietly. A
// descendant has to call this in its own destructor, because its members are already destroyed
// when the base destructor runs.
void TSampleServer::CloseQuietly() noexcept {
  Quietly([&] { Close(); });
}

// The order is the contract: CheckSettings, Verify and CheckPortFree come before Prepare, so a
// start that fails on one of them leaves no new users file behind.
void TSampleServer::Open() {
  // Every check before the first file is written.
  CheckSettings();
  logins_.Verify();
  const int port = static_cast<int>(server_->ConnectProp()->Port());
  CheckPortFree(port, engine_->SvServer()->Address());
  logins_.Prepare();
  PrepareOpen();
  try {
    server_->Open();
  } catch (const ESocketError& e) { throw Exception(ListenError(port, e.Message())); }
  const std::string address = engine_->SvServer()->Address();
  // Port() asks the engine for the port really bound, so a start with port 0 logs the number the
  // system chose.
  Log("listening on port " + std::to_string(Port()) + (address.empty() ? "" : " of " + address));
}

void TSampleServer::Close() {
  // The stop handler, SampleServerMain and the destructor may all call Close; only a call that
  // finds the server active closes it and logs the line.
  if (server_ && server_->Active()) {
    server_->Close();
    Log("closed");
  }
}

int TSampleServer::Port() const { return engine_->LocalPort(); }

bool TSampleServer::CheckLogin(const std::string& aUserName, const std::string& aPassword) const {
  return logins_.Check(aUserName, aPassword);
}

void TSampleServer::Log(const std::string& aLine) const {
  // Calling an empty std::function throws, so a server made without a log stays silent instead.
  if (log_) log_(aLine);
}

namespace {

void smpUsage(const std::string& aProgram, std::ostream& out, const std::string& aNotes = "") {
  out << "usage: " << aProgram << " [--port N] [--listen ADDRESS] [--users FILE] [--aliases FILE] [--open-login]"
      << " [--window]\n"
      << "       " << aProgram << " [--users FILE] --add-user NAME   (asks for the password)\n"
      << "       " << aProgram << " --version | --help\n";
  // Without notes only the short usage is printed; that is the form a bad option gets on standard
  // error.
  if (aNotes.empty()) return;
  out << "\n"
      << "  --port N           the port to listen on (default 8899; 0 for any free port)\n"
      << "  --listen ADDRESS   the one local address to listen on, IPv4 or IPv6 (default: every\n"
      << "                     IPv6 and IPv4 address)\n"
      << "  --users FILE       the users file (default " << aProgram << ".users in the working folder)\n"
      << "  --aliases FILE     the database alias file (default: the one KAVLON_ALIASES names)\n"
      << "  --open-login       accept every login, without a users file (local trials only)\n"
      << "  --window           show the server's window while it serves (in builds with the window\n"
      << "                     layer; the log stays on standard output)\n"
      << "  --add-user NAME    add a user to the users file, or give one a new password\n"
      << "  --version          print the version and end\n"
      << "  --help             print this help and end (also -h)\n"
      << "\n"
      << aNotes;
}

// "2026-01-05 14:03:07.250 " in local time: the start of a log line.
std::string smpTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[40];
  // The date and time take 19 characters and the milliseconds with their dot and space 5 more, so
  // 25 bytes with the final zero fit in the buffer.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03d ", static_cast<int>(millis));
  return text;
}

// The terminal's settings while a password is read without echo; SIGINT,
// SIGTERM, SIGHUP and SIGQUIT put them back before the program ends as the
// signal ends it.
termios gSavedTerminal{};
// Written by normal code and read in a signal handler, hence volatile sig_atomic_t. While it is 1,
// gSavedTerminal holds the settings to put back.
volatile sig_atomic_t gTerminalQuiet = 0;

void smpRestoreTerminal() {
  if (gTerminalQuiet) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  gTerminalQuiet = 0;
}

void smpSignalRestore(int aSignal) {
  // The signal is blocked while its handler runs, so the raised one waits until the handler
  // returns. By then the default action is back, and the parent process sees a program ended by
  // that signal.
  smpRestoreTerminal();
  ::signal(aSignal, SIG_DFL);
  ::raise(aSignal);
}

// A password from standard input, without echo on a terminal; the echo comes
// back on every way out (the line read, an error, a signal).
std::string smpReadPassword(const std::string& aPrompt) {
  // With piped input there is no prompt and neither the terminal nor the signal handlers are
  // touched, so a script can supply the password.
  const bool tty = ::isatty(STDIN_FILENO);
  constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction previous[std::size(kSignals)] = {};
  if (tty) {
    ::tcgetattr(STDIN_FILENO, &gSavedTerminal);
    struct sigaction restore {};
    restore.sa_handler = smpSignalRestore;
    sigemptyset(&restore.sa_mask);
    // The handlers go in after the settings are saved and before the echo goes off. In another
    // order a signal could find nothing to restore or leave the terminal silent.
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &restore, &previous[i]);
    termios quiet = gSavedTerminal;
    // Only the echo is cleared; line mode stays, so the user can still correct typing before
    // pressing Enter.
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    gTerminalQuiet = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Once the echo is off: what is typed after the prompt stays hidden.
    std::cerr << aPrompt << std::flush;
  }
  TScopeExit done{[&] {
    if (!tty) return;
    // The terminal comes first, while the restoring handlers are still in place. If the old
    // handlers came back first, a signal in between could end the program with the echo off.
    smpRestoreTerminal();
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    std::cerr << "\n";
  }};
  std::string password;
  std::getline(std::cin, password);
  // Input with CRLF line ends leaves a carriage return that is not part of the password. At end of
  // input the result is empty, which the caller refuses.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace

int SampleServerMain(const std::string& aProgram, const std::string& aTitle, const std::string& aDefaultUsers, int argc,
                     char** argv,
                     const std::function<std::unique_ptr<TSampleServer>(const TServerOptions&, TLogEvent)>& aMake,
                     const std::string& aHelpNotes) {
  TServerOptions options;
  options.UsersFile = aDefaultUsers;
  std::string addUser;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument, whatever it looks like, and moves i past it so that the loop does
    // not read it again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Exception("Missing value after " + arg);
      return argv[++i];
    };
    try {
      if (arg == "--port") {
        const std::string v = value();
        char* end = nullptr;
        const long port = std::strtol(v.c_str(), &end, 10);
        // An empty text and trailing characters ("80x") are refused. A number too large for long
        // is clamped by strtol and then fails the range test.
        if (v.empty() || *end || port < 0 || port > 65535) throw Exception("Invalid port " + v);
        options.Port = static_cast<int>(port);
      } else if (arg == "--listen") {
        options.Listen = value();
      } else if (arg == "--users") {
        options.UsersFile = value();
      } else if (arg == "--aliases") {
        options.AliasFile = value();
      } else if (arg == "--open-login") {
        options.OpenLogin = true;
      } else if (arg == "--add-user") {
        addUser = value();
      } else if (arg == "--version") {
        std::cout << aProgram << " (" << TKavlonSockel::GetVersion() << ")\n";
        return 0;
      } else if (arg == "--help" || arg == "-h") {
        smpUsage(aProgram, std::cout, aHelpNotes);
        return 0;
      } else {
        throw Exception("Unknown option " + arg);
      }
    } catch (const Exception& e) {
      std::cerr << aProgram << ": " << e.Message() << "\n";
      smpUsage(aProgram, std::cerr);
      return 2;
    }
  }

  try {
    ApplyCodePageSetting();
  } catch (const Exception& e) {
    std::cerr << aProgram << ": " << e.Message() << "\n";
    return 1;
  }

  // Handled after the whole command line is parsed, so --users counts even when it follows
  // --add-user. This mode ends here and starts no server.
  if (!addUser.empty()) {
    try {
      if (!ValidUserName(addUser)) throw Exception("Invalid user name (printable, no spaces or ':')");
      const std::string password = smpReadPassword("Password for " + addUser + ": ");
      if (password.empty()) throw Exception("Empty password");
      TUsersFile(options.UsersFile).SetPassword(addUser, password);
      std::cout << "user " << addUser << " saved in " << options.UsersFile << std::endl;
      return 0;
    } catch (const Exception& e) {
      std::cerr << aProgram << ": " << e.Message() << "\n";
      return 1;
    }
  }

  std::mutex outLock;
  // The stamp is taken under the lock, so lines from several threads neither mix nor overtake one
  // another. outLock is declared outside the try block and outlives the server that logs through
  // it.
  auto log = [&outLock](const std::string& aLine) {
    std::lock_guard lock(outLock);
    std::cout << smpTimeStamp() << aLine << std::endl;
  };
  try {
    // Signals are taken on the main loop, like every other event; one that
    // comes while the server starts waits for it (the set is in place first).
    asio::signal_set signals(Application().Context(), SIGINT, SIGTERM);
    std::unique_ptr<TSampleServer> app = aMake(options, log);
    log(aTitle + " on " + TKavlonSockel::GetVersion());
    app->Open();
    // A std::function rather than a plain lambda, because the function has to name itself to post
    // itself again.
    std::function<void(int)> stop = [&](int aSignal) {
      // Until Run takes the loop over, the library's own thread runs it, and
      // a Terminate there would not end the Run to come: the stop waits.
      if (Application().RunningOwnThread()) {
        Application().Post([&stop, aSignal] { stop(aSignal); });
        return;
      }
      log(std::string("stopping on ") + (aSignal == SIGINT ? "SIGINT" : "SIGTERM"));
      app->Close();
      Application().Terminate();
    };
    // One wait serves one signal. The set stays registered, so a second Ctrl+C during closing does
    // not end the program halfway. An error means that the wait was cancelled.
    signals.async_wait([&](const asio::error_code& error, int signal) {
      if (!error) stop(signal);
    });
    Application().Run();
    // Covers a main loop that ended without the stop function; after a normal stop the server is
    // no longer active and this does nothing.
    app->Close();
  } catch (const Exception& e) {
    std::cerr << aProgram << ": " << e.Message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << aProgram << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kv::samples
