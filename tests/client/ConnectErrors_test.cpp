// A connect or login that fails says why: where the connect went and the
// system's reason, or what ended the login, after the fixed text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/ClientSockel.h"
#include "client/Request.h"
#include "tests/client/ScriptedServer.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;

namespace {

// A loopback port that is bound but not listening: connects are refused.
class RefusingPort {
public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  uint32_t Port() const { return port_; }

private:
  int fd_ = -1;
  uint32_t port_ = 0;
};

struct ErrorEvent {
  bool timeOut;
  int32_t code;
  std::string message;
};

class ConnectErrorsTest : public kvtest::MainLoopTest {
protected:
  ConnectErrorsTest() {
    request.SetClientEngine(&engine);
    request.ConnectProp()->SetHost("127.0.0.1");
    request.ConnectProp()->SetUserName("alice");
    request.ConnectProp()->SetPassword("s3cret-pw");
    request.SetWaitCursor(0);
    request.SetTimeOut(5);
    request.OnError = [this](TObject*, bool timeOut, int32_t code, const std::string& message, bool&) {
      events.push_back({timeOut, code, message});
    };
  }
  // The message of the exception Open raised ("" when none).
  std::string OpenError() {
    try {
      request.Open(true);
    } catch (const KvException& e) {
      return e.Message();
    }
    return std::string();
  }

  TClientSockel engine{nullptr};
  TRequest request{nullptr};
  std::vector<ErrorEvent> events;
};

}  // namespace

TEST_F(ConnectErrorsTest, RefusedConnectNamesHostPortAndReason) {
  RefusingPort refusing;
  request.ConnectProp()->SetPort(refusing.Port());
  const std::string cause = "could not connect to 127.0.0.1:" + std::to_string(refusing.Port()) + ": connection refused";
  EXPECT_EQ(OpenError(), "Kavlon: Can not open connection\r\nFailed to connect server(SetConnected)\r\n" + cause);
  EXPECT_EQ(request.LastError(), cause);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, cause);
  EXPECT_FALSE(events[0].timeOut);
  EXPECT_FALSE(request.GetConnected());

  // Silent: no exception, the same cause.
  request.SetOptions(TRequestOptions{doBlockOnRequest, doSilentException});
  EXPECT_FALSE(request.Open(false));
  EXPECT_EQ(request.LastError(), cause);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(ConnectErrorsTest, LoginDroppedOrRefusedSaysWhy) {
  kvtest::ScriptedServer server;
  request.ConnectProp()->SetPort(static_cast<uint32_t>(server.Port()));
  const std::string suffix = "\r\n (SetConencted-Failed to login server)";

  // The server refuses the login: its reason.
  server.SetScript([](TCustomSocket* c, TmList& r) {
    kvtest::ScriptedServer::Reply(c, r.ReadInteger("ID", 0), false, [](TmList& l) {
      l.WriteInteger("ERRCODE", 11420);
      l.WriteString("MSG", "Login refused");
    });
  });
  const std::string refused = "ErrorCode: 11420,  MessageCode:1\r\nServerError:Login refused";
  EXPECT_EQ(OpenError(), refused + suffix);
  EXPECT_EQ(request.LastError(), refused);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, 11420);

  // The server hangs up on the login.
  server.SetScript([](TCustomSocket* c, TmList&) { c->Close(); });
  const std::string dropped =
      "the server at 127.0.0.1:" + std::to_string(server.Port()) + " closed the connection during the login";
  EXPECT_EQ(OpenError(), dropped + suffix);
  EXPECT_EQ(request.LastError(), dropped);
  EXPECT_EQ(events.back().message, dropped);
  EXPECT_FALSE(request.GetConnected());
}
