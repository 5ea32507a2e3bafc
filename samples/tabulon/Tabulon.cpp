#include "samples/tabulon/Tabulon.h"

#include <termios.h>
#include <unistd.h>

#include <asio.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "platform/app/Application.h"
#include "platform/classes/TextForm.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Variant.h"
#include "samples/tabulon/UsersFile.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/SocketEngine.h"
#include "server/User.h"

namespace kv::tabulon {

const char* TabulonForm() {
  return R"(object TabulonForm: TComponent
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
    Options = [soSyncLogin]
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
}

namespace {

// A name from the wire, fit for one log line.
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

std::string Who(TkvUser* aUser) {
  return aUser ? "#" + std::to_string(aUser->Id()) + " " + aUser->UserInfo().Address : std::string("-");
}

}  // namespace

TTabulon::TTabulon(TTabulonOptions aOptions, TLogEvent aLog)
    : options_(std::move(aOptions)), log_(std::move(aLog)), form_(std::make_unique<TComponent>(nullptr)) {
  LoadForm(form_.get(), TabulonForm());
  server_ = dynamic_cast<TKavlon*>(form_->FindComponent("Kavlon1"));
  engine_ = dynamic_cast<TKavlonSockel*>(form_->FindComponent("KavlonSockel1"));
  if (!server_ || !engine_) throw Exception("The server form lacks its components");
  if (options_.Port >= 0) server_->ConnectProp()->SetPort(static_cast<uint32_t>(options_.Port));
  server_->ConnectProp()->SetOpenLogin(options_.OpenLogin);

  server_->OnAccept = [this](TkvUser* aUser, bool&) { Log("connect " + Who(aUser)); };
  server_->OnUserLogin = [this](TObject*, TkvUser* aUser, const std::string& aUserName, const std::string& aPassword,
                                TkvParams*, TkvParams*, bool&, bool& aAccept) {
    UserLogin(aUser, aUserName, aPassword, aAccept);
  };
  server_->OnDisconnect = [this](TObject*, TObject* aUser) { UserDisconnect(dynamic_cast<TkvUser*>(aUser)); };
}

TTabulon::~TTabulon() {
  try {
    Close();
  } catch (...) {
  }
  form_.reset();
}

void TTabulon::Open() {
  if (options_.OpenLogin) {
    Log("open login: every login is accepted (for local trials only)");
  } else {
    TUsersFile users(options_.UsersFile);
    if (std::optional<std::string> password = users.CreateWithAdmin()) {
      // The one time a password is shown: the operator needs it to log in.
      Log("created the users file " + options_.UsersFile + " with the user admin; its password (shown only now): " +
          *password);
    }
    Log("users file " + options_.UsersFile + ": " + std::to_string(users.Load().size()) + " user(s)");
  }
  server_->Open();
  Log("listening on port " + std::to_string(Port()));
}

void TTabulon::Close() {
  if (server_ && server_->Active()) {
    server_->Close();
    Log("closed");
  }
}

int TTabulon::Port() const { return engine_->LocalPort(); }

bool TTabulon::CheckLogin(const std::string& aUserName, const std::string& aPassword) const {
  if (options_.OpenLogin) return true;
  return TUsersFile(options_.UsersFile).Check(aUserName, aPassword);
}

void TTabulon::UserLogin(TkvUser* aUser, const std::string& aUserName, const std::string& aPassword,
                         bool& aAccept) {
  aAccept = aAccept && CheckLogin(aUserName, aPassword);
  if (!aAccept) {
    Log("login refused: " + Printable(aUserName) + " " + Who(aUser));
    return;
  }
  Log("login: " + Printable(aUserName) + " " + Who(aUser));
  server_->BroadcastMsg("LOGIN", Variant::ArrayOf({Variant(aUserName)}), nullptr);
}

void TTabulon::UserDisconnect(TkvUser* aUser) {
  if (!aUser) return;
  const std::string name = aUser->UserInfo().UserName;
  Log("logout: " + Printable(name) + " " + Who(aUser));
  server_->BroadcastMsg("LOGOUT", Variant::ArrayOf({Variant(name)}), nullptr);
}

void TTabulon::Log(const std::string& aLine) const {
  if (log_) log_(aLine);
}

// ---- the program ---------------------------------------------------------------------

namespace {

void Usage(std::ostream& out) {
  out << "usage: tabulon [--port N] [--users FILE] [--open-login]\n"
         "       tabulon [--users FILE] --add-user NAME   (asks for the password)\n";
}

// A password from standard input, without echo on a terminal.
std::string ReadPassword(const std::string& aPrompt) {
  const bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::cerr << aPrompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string password;
  std::getline(std::cin, password);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace

int TabulonMain(int argc, char** argv) {
  TTabulonOptions options;
  std::string addUser;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Exception("Missing value after " + arg);
      return argv[++i];
    };
    try {
      if (arg == "--port") {
        const std::string v = value();
        char* end = nullptr;
        const long port = std::strtol(v.c_str(), &end, 10);
        if (v.empty() || *end || port < 0 || port > 65535) throw Exception("Invalid port " + v);
        options.Port = static_cast<int>(port);
      } else if (arg == "--users") {
        options.UsersFile = value();
      } else if (arg == "--open-login") {
        options.OpenLogin = true;
      } else if (arg == "--add-user") {
        addUser = value();
      } else if (arg == "--help" || arg == "-h") {
        Usage(std::cout);
        return 0;
      } else {
        throw Exception("Unknown option " + arg);
      }
    } catch (const Exception& e) {
      std::cerr << "tabulon: " << e.Message() << "\n";
      Usage(std::cerr);
      return 2;
    }
  }

  if (!addUser.empty()) {
    try {
      if (!ValidUserName(addUser)) throw Exception("Invalid user name (printable, no spaces or ':')");
      const std::string password = ReadPassword("Password for " + addUser + ": ");
      if (password.empty()) throw Exception("Empty password");
      TUsersFile(options.UsersFile).SetPassword(addUser, password);
      std::cout << "user " << addUser << " saved in " << options.UsersFile << std::endl;
      return 0;
    } catch (const Exception& e) {
      std::cerr << "tabulon: " << e.Message() << "\n";
      return 1;
    }
  }

  std::mutex outLock;
  auto log = [&outLock](const std::string& aLine) {
    std::lock_guard lock(outLock);
    std::cout << aLine << std::endl;
  };
  try {
    TTabulon app(options, log);
    log("Tabulon, a database server on " + TKavlonSockel::GetVersion());
    app.Open();
    // Signals are taken on the main loop, like every other event.
    asio::signal_set signals(Application().Context(), SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& error, int signal) {
      if (error) return;
      log(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
      app.Close();
      Application().Terminate();
    });
    Application().Run();
    app.Close();
  } catch (const Exception& e) {
    std::cerr << "tabulon: " << e.Message() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tabulon: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kv::tabulon
