// A connect or login that fails says why: where the connect went and the
// system's reason, or what ended the login, after the fixed text; so does a
// connection that ends while a request waits for its reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/Request.h"
#include "tests/client/ScriptedServer.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

// A TCP socket bound to a free loopback port, whose address aAddress gets.
int BoundLoopbackSocket(sockaddr_in& aAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  aAddress = sockaddr_in{};
  aAddress.sin_family = AF_INET;
  aAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof aAddress;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&aAddress), sizeof aAddress) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&aAddress), &len) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  throw std::runtime_error("no loopback port");
}

// A loopback port that is bound but not listening: connects are refused.
class RefusingPort {
public:
  RefusingPort() {
    sockaddr_in a;
    fd_ = BoundLoopbackSocket(a);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  uint32_t Port() const { return port_; }

private:
  int fd_ = -1;
  uint32_t port_ = 0;
};

// A loopback listener that never accepts, its accept queue filled: the
// system drops further connection requests, so a connect neither succeeds
// nor is refused and only a time-out ends it.
class FullListener {
public:
  FullListener() {
    sockaddr_in a;
    fd_ = BoundLoopbackSocket(a);
    if (::listen(fd_, 0) != 0) {
      ::close(fd_);
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(a.sin_port);
    // Connections until the queue holds more than its backlog of 0; a
    // listening socket's TCP_INFO tells the queue's length and backlog.
    while (!Full()) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (c < 0) throw std::runtime_error("no socket");
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (!kvtest::Eventually([&] { return Queued() >= fillers_.size() || Full(); }) || fillers_.size() > 8)
        throw std::runtime_error("the accept queue does not fill");
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  uint32_t Port() const { return port_; }

private:
  tcp_info Info() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info;
  }
  size_t Queued() const { return Info().tcpi_unacked; }
  bool Full() const {
    const tcp_info info = Info();
    return info.tcpi_unacked > info.tcpi_sacked;
  }

  int fd_ = -1;
  uint32_t port_ = 0;
  std::vector<int> fillers_;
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
    } catch (const KvException& e) { return e.Message(); }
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
  const std::string cause =
      "could not connect to 127.0.0.1:" + std::to_string(refusing.Port()) + ": connection refused";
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

TEST_F(ConnectErrorsTest, ConnectThatTimesOutIsFlaggedAsATimeOut) {
  // With the queue's overflow answered by a reset the connect is refused instead.
  int abortOnOverflow = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_abort_on_overflow") >> abortOnOverflow;
  if (abortOnOverflow != 0) GTEST_SKIP() << "tcp_abort_on_overflow is set: a full queue refuses";
  FullListener listener;
  request.ConnectProp()->SetPort(listener.Port());
  request.SetTimeOut(1);
  const std::string cause =
      "could not connect to 127.0.0.1:" + std::to_string(listener.Port()) + ": timed out after 1000 ms";
  EXPECT_EQ(OpenError(), "Kavlon: Can not open connection\r\nFailed to connect server(SetConnected)\r\n" + cause);
  EXPECT_EQ(request.LastError(), cause);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].timeOut);
  EXPECT_EQ(events[0].message, cause);
  EXPECT_FALSE(request.GetConnected());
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

// A server that drops the connection on a request: LastError and the error
// event say where the connection went and why, and the dataset's open error
// carries that cause; in blocking and in thread-wait mode alike.
TEST_F(ConnectErrorsTest, ConnectionLostDuringARequestSaysWhy) {
  kvtest::ScriptedServer server;
  request.ConnectProp()->SetPort(static_cast<uint32_t>(server.Port()));
  server.SetScript([](TCustomSocket* c, TmList& r) {
    if (r.ReadString("TYPE", "") == "LOGIN") kvtest::ScriptedServer::AcceptLogin(c, r);
    else c->Close();
  });
  const std::string cause = "connection to 127.0.0.1:" + std::to_string(server.Port()) + " lost: closed by the peer";
  for (const TRequestOptions& options : {TRequestOptions{doBlockOnRequest}, TRequestOptions{}}) {
    SCOPED_TRACE(options.Contains(doBlockOnRequest) ? "blocking" : "thread wait");
    request.SetOptions(options);
    ASSERT_TRUE(request.Open(true)) << request.LastError();
    events.clear();
    TQueryMan q(nullptr);
    q.SetRequest(&request);
    q.SQL()->SetText("select 1");
    EXPECT_EQ(kvtest::ErrorOf([&] { q.Open(); }), "Kavlon: Can not open dataset (DataOpen)\r\n" + cause);
    EXPECT_EQ(request.LastError(), cause);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].timeOut);
    EXPECT_EQ(events[0].code, 0);
    EXPECT_EQ(events[0].message, cause);
    EXPECT_FALSE(request.GetConnected());
    request.Close();
  }
}
