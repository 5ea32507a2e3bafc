#include "platform/net/Sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/app/Application.h"
#include "platform/net/ClientSocket.h"
#include "platform/net/ServerSocket.h"
#include "tests/support/MainLoopFixture.h"

using namespace kv;
using namespace std::chrono_literals;
// Socket tests with the main loop running (named so that a filter on
// "Socket" selects them all).
using SocketsTest = kvtest::MainLoopTest;

namespace {

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Text received by one side, from any thread.
struct Inbox {
  std::mutex mutex;
  std::string bytes;
  void Add(const char* p, int n) {
    std::lock_guard lock(mutex);
    bytes.append(p, static_cast<size_t>(n));
  }
  size_t Size() {
    std::lock_guard lock(mutex);
    return bytes.size();
  }
  std::string Take() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

// Reads what is pending on s (on the main loop) into inbox.
void Drain(TCustomSocket* s, Inbox& inbox) {
  char buf[8384];
  int n;
  while ((n = s->ReceiveBuf(buf, sizeof buf)) > 0) inbox.Add(buf, n);
}

// Events seen by one component, counted from the main loop.
struct Events {
  std::atomic<int> connects{0}, reads{0}, disconnects{0}, errors{0}, offMain{0};
  std::atomic<int> lastErrorEvent{-1}, lastErrorCode{0};
  void Note() {
    if (!Application().IsMainThread()) ++offMain;
  }
};

void Watch(TServerSocket& server, Events& ev) {
  server.OnClientConnect = [&ev](TObject*, TCustomSocket*) { ev.Note(), ++ev.connects; };
  server.OnClientDisconnect = [&ev](TObject*, TCustomSocket*) { ev.Note(), ++ev.disconnects; };
  server.OnClientError = [&ev](TObject*, TCustomSocket*, TErrorEvent e, int& code) {
    ev.Note();
    ev.lastErrorEvent = e;
    ev.lastErrorCode = code;
    ++ev.errors;
    code = 0;
  };
}

void Watch(TClientSocket& client, Events& ev) {
  client.OnConnect = [&ev](TObject*, TCustomSocket*) { ev.Note(), ++ev.connects; };
  client.OnDisconnect = [&ev](TObject*, TCustomSocket*) { ev.Note(), ++ev.disconnects; };
  client.OnError = [&ev](TObject*, TCustomSocket*, TErrorEvent e, int& code) {
    ev.Note();
    ev.lastErrorEvent = e;
    ev.lastErrorCode = code;
    ++ev.errors;
    code = 0;
  };
}

void Listen(TServerSocket& server) {
  server.SetAddress("127.0.0.1");
  server.SetPort(0);
  server.Open();
  ASSERT_TRUE(server.Active());
  ASSERT_GT(server.LocalPort(), 0);
}

// Connects client to server and waits until both sides saw it.
void Connect(TClientSocket& client, Events& clientEv, TServerSocket& server, Events& serverEv) {
  int clientsBefore = clientEv.connects, serversBefore = serverEv.connects;
  client.SetAddress("127.0.0.1");
  client.SetPort(server.LocalPort());
  client.Open();
  ASSERT_TRUE(Eventually([&] { return clientEv.connects > clientsBefore && serverEv.connects > serversBefore; }));
  ASSERT_TRUE(client.Active());
}

// Sends all of data from this (non-main) thread in chunks of varying size.
void SendInChunks(TCustomSocket& s, const std::string& data, unsigned seed) {
  std::mt19937 gen(seed);
  size_t at = 0;
  while (at < data.size()) {
    size_t n = std::min<size_t>(data.size() - at, 1 + gen() % 20000);
    ASSERT_EQ(s.SendBuf(data.data() + at, static_cast<int>(n)), static_cast<int>(n));
    at += n;
  }
}

// A plain blocking socket connected to port on loopback; reads time out after
// 20 s so that a connection that never ends fails the test instead of hanging.
// A small receive buffer (rcvbuf > 0) makes a peer that holds bytes back.
int RawConnect(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads fd to its end, pausing after each chunk; err is 0 for a clean end of
// stream, else the errno of the failed read.
std::string ReadToEnd(int fd, std::chrono::milliseconds pause, int& err) {
  std::string got;
  std::vector<char> chunk(64 << 10);
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      return got;
    }
    got.append(chunk.data(), static_cast<size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

}  // namespace

// An echo server: the main loop reads each connection and writes the bytes
// back (main-thread sends queue; the loop writes them). The client sends from
// a thread of its own and reads either through read events or, in blocking
// mode, on a reader thread.
TEST_F(SocketsTest, EchoOfManyChunksAndALargeTransfer) {
  for (TClientType mode : {ctNonBlocking, ctBlocking}) {
    SCOPED_TRACE(mode == ctBlocking ? "blocking client" : "non-blocking client");
    Events sev, cev;
    TServerSocket server;
    Watch(server, sev);
    server.OnClientRead = [&](TObject*, TCustomSocket* s) {
      sev.Note();
      ++sev.reads;
      // One chunk per event, as the engines read: the rest comes as new events.
      char buf[8384];
      int n = s->ReceiveBuf(buf, sizeof buf);
      if (n > 0) { ASSERT_EQ(s->SendBuf(buf, n), n); }
    };
    Listen(server);

    Inbox echoed;
    TClientSocket client;
    Watch(client, cev);
    client.SetClientType(mode);
    client.OnRead = [&](TObject*, TCustomSocket* s) {
      cev.Note();
      ++cev.reads;
      Drain(s, echoed);
    };
    Connect(client, cev, server, sev);
    auto conn = client.Socket();

    const std::string data = RandomBytes(6 << 20, 7);
    std::thread reader;
    if (mode == ctBlocking)
      reader = std::thread([&] {
        char buf[8384];
        while (echoed.Size() < data.size() && conn->WaitForData(10000)) {
          int n = conn->ReceiveBuf(buf, sizeof buf);
          if (n < 0) break;
          echoed.Add(buf, n);
        }
      });
    SendInChunks(*conn, data, 11);
    EXPECT_TRUE(Eventually([&] { return echoed.Size() >= data.size(); }, 60s));
    if (reader.joinable()) reader.join();
    EXPECT_TRUE(echoed.Take() == data) << "echo differs";

    EXPECT_GT(sev.reads, 1);
    EXPECT_EQ(cev.reads > 0, mode == ctNonBlocking) << "blocking mode delivers no read event";
    EXPECT_EQ(sev.offMain + cev.offMain, 0) << "events run on the main loop";

    // Both ends describe the same connection.
    ASSERT_EQ(server.ActiveConnections(), 1);
    auto peer = server.Connections(0);
    EXPECT_EQ(peer->RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(peer->RemotePort(), conn->LocalPort());
    EXPECT_EQ(peer->LocalPort(), server.LocalPort());
    EXPECT_EQ(conn->RemotePort(), server.LocalPort());
    EXPECT_NE(peer->Handle(), 0u);
    EXPECT_NE(peer->Handle(), conn->Handle());
    int user = 0;
    peer->SetData(&user);
    EXPECT_EQ(peer->Data(), &user);
    EXPECT_EQ(peer->QueuedBytes(), 0u);
  }
}

// The server hands each read to a worker and finishes it there: no second
// read event may come while a worker still reads, and the bytes arrive whole
// and in order.
TEST_F(SocketsTest, OneReadInFlightPerConnection) {
  Events sev, cev;
  TServerSocket server;
  Watch(server, sev);
  Inbox got;
  std::atomic<int> busy{0}, maxBusy{0}, reads{0};
  std::mutex workersLock;
  std::vector<std::thread> workers;
  server.OnClientRead = [&](TObject*, TCustomSocket* s) {
    ++reads;
    s->DeferRead();
    auto keep = s->shared_from_this();
    std::lock_guard lock(workersLock);
    workers.emplace_back([&, keep] {
      int now = ++busy;
      maxBusy = std::max(maxBusy.load(), now);
      std::this_thread::sleep_for(5ms);  // a slow handler
      char buf[300];                     // small reads: more is left pending
      int n = keep->ReceiveBuf(buf, sizeof buf);
      if (n > 0) got.Add(buf, n);
      --busy;
      keep->ReadDone();
    });
  };
  Listen(server);
  TClientSocket client;
  Watch(client, cev);
  Connect(client, cev, server, sev);

  const std::string data = RandomBytes(20000, 3);
  for (size_t at = 0; at < data.size(); at += 1000) {
    ASSERT_EQ(client.Socket()->SendBuf(data.data() + at, 1000), 1000);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(Eventually([&] { return got.Size() >= data.size(); }));
  EXPECT_TRUE(got.Take() == data);
  EXPECT_EQ(maxBusy, 1);
  EXPECT_GE(reads, 20000 / 300);
  server.Close();
  std::lock_guard lock(workersLock);
  for (auto& w : workers) w.join();
}

// Closing either end, from the main loop or from another thread, is a
// disconnect event on both ends; a send to a closed peer fails without SIGPIPE.
TEST_F(SocketsTest, ClosesAreDisconnectsOnBothEnds) {
  struct Case {
    const char* name;
    bool clientCloses;
    bool onMain;
  };
  for (const Case& c :
       {Case{"client closes from a worker", true, false}, Case{"client closes on the loop", true, true},
        Case{"server closes from a worker", false, false}, Case{"server closes on the loop", false, true}}) {
    SCOPED_TRACE(c.name);
    Events sev, cev;
    TServerSocket server;
    Watch(server, sev);
    Listen(server);
    TClientSocket client;
    Watch(client, cev);
    Connect(client, cev, server, sev);
    auto peer = server.Connections(0);
    auto conn = client.Socket();

    TCustomSocket& closing = c.clientCloses ? *conn : *peer;
    if (c.onMain)
      loop_.OnMain([&] {
        closing.Close();
        // On the main loop the closing end's event came before Close returned.
        EXPECT_EQ((c.clientCloses ? cev : sev).disconnects, 1);
      });
    else std::thread([&] { closing.Close(); }).join();
    EXPECT_TRUE(Eventually([&] { return sev.disconnects == 1 && cev.disconnects == 1; }));
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(server.ActiveConnections(), 0);
    EXPECT_FALSE(peer->Connected());
    EXPECT_EQ(sev.offMain + cev.offMain, 0);

    // The closed end refuses I/O; the other one is closed too.
    char buf[16];
    EXPECT_EQ(closing.ReceiveBuf(buf, sizeof buf), -1);
    EXPECT_EQ(closing.SendBuf("x", 1), 0);
    EXPECT_EQ(closing.ReceiveLength(), 0);
    loop_.Flush();
    EXPECT_EQ(sev.disconnects, 1) << "one disconnect per connection";
    EXPECT_EQ(cev.disconnects, 1);
  }
}

// A peer that closes while this end keeps sending: the send fails, the
// process gets no SIGPIPE, and the error and disconnect events follow.
TEST_F(SocketsTest, SendingToAClosedPeerFailsQuietly) {
  Events sev, cev;
  TServerSocket server;
  Watch(server, sev);
  Listen(server);
  TClientSocket client;
  Watch(client, cev);
  Connect(client, cev, server, sev);
  auto conn = client.Socket();
  // Closed behind the socket's back, so the client learns it only by sending.
  server.Connections(0)->Close();
  ASSERT_TRUE(Eventually([&] { return sev.disconnects == 1; }));
  std::string block(64 << 10, 'x');
  int last = 0;
  for (int i = 0; i < 200 && (last = conn->SendBuf(block.data(), static_cast<int>(block.size()))) ==
                                 static_cast<int>(block.size());
       ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_LT(last, static_cast<int>(block.size()));
  EXPECT_TRUE(Eventually([&] { return cev.disconnects == 1; }));
  EXPECT_FALSE(conn->Connected());
}

// The blocking read of a client: waits on the socket with a time-out, takes
// the bytes that come, and ends at once when the peer closes, handing the
// disconnect to the main loop.
TEST_F(SocketsTest, BlockingReadWaitsWithATimeOutAndEndsOnPeerClose) {
  Events sev, cev;
  TServerSocket server;
  Watch(server, sev);
  Listen(server);
  TClientSocket client;
  Watch(client, cev);
  client.OnRead = [&](TObject*, TCustomSocket*) { ++cev.reads; };
  Connect(client, cev, server, sev);
  client.SetClientType(ctBlocking);
  auto conn = client.Socket();
  auto peer = server.Connections(0);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(conn->WaitForData(150));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  char buf[64];
  EXPECT_EQ(conn->ReceiveBuf(buf, sizeof buf), 0) << "nothing pending";

  ASSERT_EQ(peer->SendText("reply"), 5);
  EXPECT_TRUE(conn->WaitForData(5000));
  EXPECT_EQ(conn->ReceiveLength(), 5);
  ASSERT_EQ(conn->ReceiveBuf(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "reply");

  // The peer closes while the client waits without a limit.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    peer->Close();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn->WaitForData(-1));
  EXPECT_EQ(conn->ReceiveBuf(buf, sizeof buf), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  closer.join();
  EXPECT_FALSE(client.Active());
  EXPECT_TRUE(Eventually([&] { return cev.disconnects == 1; }));
  EXPECT_EQ(cev.offMain, 0) << "the disconnect event ran on the main loop";
  EXPECT_EQ(cev.reads, 0) << "no read event in blocking mode";
  EXPECT_TRUE(conn->WaitForData(1000)) << "a closed connection does not wait";
}

// A request sent and awaited on the main thread itself: its bytes queue, and
// the blocking wait writes them while it waits for the reply (the loop's
// writer cannot run meanwhile).
TEST_F(SocketsTest, BlockingWaitOnTheMainThreadSendsItsQueuedRequest) {
  const size_t size = 16 << 20;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  // A plain blocking peer: reads the whole request, then answers.
  std::thread peer([&] {
    int c = ::accept(listener, nullptr, nullptr);
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    ssize_t n;
    while (got < size && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0) got += static_cast<size_t>(n);
    if (got == size) ::send(c, "ok", 2, MSG_NOSIGNAL);
    ::close(c);
  });
  Events cev;
  TClientSocket client;
  Watch(client, cev);
  client.SetAddress("127.0.0.1");
  client.SetPort(ntohs(sa.sin_port));
  client.Open();
  ASSERT_TRUE(Eventually([&] { return cev.connects == 1; }));
  std::string reply;
  loop_.OnMain([&] {
    client.SetClientType(ctBlocking);
    auto conn = client.Socket();
    std::string request(size, 'r');
    ASSERT_EQ(conn->SendBuf(request.data(), static_cast<int>(size)), static_cast<int>(size));
    char buf[16];
    while (reply.size() < 2 && conn->WaitForData(20000)) {
      int n = conn->ReceiveBuf(buf, sizeof buf);
      if (n < 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(conn->QueuedBytes(), 0u);
  });
  EXPECT_EQ(reply, "ok");
  peer.join();
  ::close(listener);
}

// Switching back to non-blocking mode brings the read events back for bytes
// that came meanwhile; a local close wakes a thread waiting in blocking mode.
TEST_F(SocketsTest, BlockingModeSwitchesAndCloseWakesAWaitingReader) {
  Events sev, cev;
  TServerSocket server;
  Watch(server, sev);
  Listen(server);
  TClientSocket client;
  Watch(client, cev);
  Inbox got;
  client.OnRead = [&](TObject*, TCustomSocket* s) {
    ++cev.reads;
    Drain(s, got);
  };
  client.SetClientType(ctBlocking);
  Connect(client, cev, server, sev);
  ASSERT_EQ(server.Connections(0)->SendText("early"), 5);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cev.reads, 0);
  client.SetClientType(ctNonBlocking);
  EXPECT_TRUE(Eventually([&] { return got.Size() == 5; }));
  EXPECT_EQ(got.Take(), "early");

  // Blocking phases in a row, as blocking requests make them: what the
  // reading thread leaves unread, and what comes after the phase, comes as a
  // read event; nothing comes as one during the phase.
  auto conn = client.Socket();
  auto peer = server.Connections(0);
  std::string expected = "early";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int readsBefore = cev.reads;
    client.SetClientType(ctBlocking);
    const std::string reply = "reply" + std::to_string(round);
    ASSERT_EQ(peer->SendText(reply + "+left"), static_cast<int>(reply.size()) + 5);
    if (round % 2) std::this_thread::sleep_for(5ms);  // the loop sees the bytes during the phase
    std::string read;
    char buf[64];
    while (read.size() < reply.size() && conn->WaitForData(10000)) {
      int n = conn->ReceiveBuf(buf, static_cast<int>(reply.size() - read.size()));
      ASSERT_GE(n, 0);
      read.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(read, reply);
    EXPECT_EQ(cev.reads, readsBefore);
    client.SetClientType(ctNonBlocking);
    expected += "+left";
    ASSERT_TRUE(Eventually([&] { return got.Size() == expected.size(); })) << "the bytes left over";
    ASSERT_EQ(peer->SendText("+late"), 5);
    expected += "+late";
    ASSERT_TRUE(Eventually([&] { return got.Size() == expected.size(); })) << "the bytes after the phase";
  }
  EXPECT_EQ(got.Take(), expected);

  client.SetClientType(ctBlocking);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    conn->WaitForData(-1);
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke);
  client.Close();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Eventually([&] { return cev.disconnects == 1 && sev.disconnects == 1; }));
}

// A thread that reads a connection itself waits inside the read: it gets the
// bytes that come, 0 after the time-out, and -1 at once when the peer closes
// or another thread closes the connection; on the main loop it waits the
// loop's way.
TEST_F(SocketsTest, ReceiveWaitEndsOnBytesTimeOutAndClose) {
  Events sev, cev;
  TServerSocket server;
  Watch(server, sev);
  Listen(server);
  for (bool localClose : {false, true}) {
    SCOPED_TRACE(localClose ? "closed here" : "closed by the peer");
    const int before = sev.connects;
    TClientSocket client;
    Events ev;
    Watch(client, ev);
    client.SetClientType(ctBlocking);
    Connect(client, ev, server, sev);
    ASSERT_TRUE(Eventually([&] { return sev.connects == before + 1; }));
    auto conn = client.Socket();
    auto peer = server.Connections(server.ActiveConnections() - 1);
    char buf[8];

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(conn->ReceiveWait(buf, sizeof buf, 40), 0) << "time-out";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 35ms);

    std::thread sender([&] {
      std::this_thread::sleep_for(30ms);
      peer->SendText("abc");
    });
    ASSERT_EQ(conn->ReceiveWait(buf, sizeof buf, 20000), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    sender.join();

    ASSERT_EQ(peer->SendText("main"), 4);
    int onMain = -2;
    loop_.OnMain([&] { onMain = conn->ReceiveWait(buf, sizeof buf, 20000); });
    ASSERT_EQ(onMain, 4);
    EXPECT_EQ(std::string(buf, 4), "main");

    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      if (localClose) client.Close();
      else peer->Close();
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(conn->ReceiveWait(buf, sizeof buf, 20000), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    closer.join();
    EXPECT_EQ(conn->ReceiveWait(buf, sizeof buf, 20000), -1) << "a closed connection does not wait";
    EXPECT_TRUE(Eventually([&] { return ev.disconnects == 1; }));
    EXPECT_EQ(ev.errors, 0);
    EXPECT_EQ(ev.offMain, 0);
  }
}

// A peer that never reads is dropped after the send time-out, whether the
// sender is the main loop (its bytes queue) or a worker (it waits).
TEST_F(SocketsTest, SendTimeOutDropsAPeerThatNeverReads) {
  for (bool fromMain : {true, false}) {
    SCOPED_TRACE(fromMain ? "main-loop sender" : "worker sender");
    Events sev, cev;
    TServerSocket server;
    Watch(server, sev);
    server.SetSendTimeOut(300);
    Listen(server);
    TClientSocket client;
    Watch(client, cev);
    client.SetClientType(ctBlocking);  // and it never reads
    Connect(client, cev, server, sev);
    auto peer = server.Connections(0);

    const std::string big(48 << 20, 'z');  // far more than the socket buffers hold
    int sent = -1;
    auto t0 = std::chrono::steady_clock::now();
    if (fromMain) {
      loop_.OnMain([&] { sent = peer->SendBuf(big.data(), static_cast<int>(big.size())); });
      EXPECT_EQ(sent, static_cast<int>(big.size())) << "queued, not waited for";
      EXPECT_GT(peer->QueuedBytes(), 0u);
    } else {
      std::thread([&] { sent = peer->SendBuf(big.data(), static_cast<int>(big.size())); }).join();
      EXPECT_LT(sent, static_cast<int>(big.size()));
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    }
    EXPECT_TRUE(Eventually([&] { return sev.disconnects == 1; }));
    EXPECT_EQ(sev.errors, 1);
    EXPECT_EQ(sev.lastErrorEvent, eeSend);
    EXPECT_EQ(sev.lastErrorCode, ETIMEDOUT);
    EXPECT_FALSE(peer->Connected());
    EXPECT_EQ(server.ActiveConnections(), 0);
    // Back in non-blocking mode the client reads what got through, then the close.
    Inbox rest;
    loop_.OnMain([&] {
      client.OnRead = [&](TObject*, TCustomSocket* s) { Drain(s, rest); };
      client.SetClientType(ctNonBlocking);
    });
    EXPECT_TRUE(Eventually([&] { return cev.disconnects == 1; })) << "the client sees the drop";
    EXPECT_GT(rest.Size(), 0u);
    EXPECT_LT(rest.Size(), big.size());
  }
}

// A worker's send that waits for a slow peer never holds up the main loop:
// a main-thread send meanwhile queues behind it at once (the worker may itself
// be waiting for bytes the main thread queued before), and the peer gets every
// byte in the order of the calls.
TEST_F(SocketsTest, MainThreadSendDoesNotWaitForAWorkerSend) {
  for (bool mainQueuedFirst : {false, true}) {
    SCOPED_TRACE(mainQueuedFirst ? "worker waits for the main thread's queue" : "worker waits for the peer");
    Events sev, cev;
    TServerSocket server;
    Watch(server, sev);
    server.SetSendTimeOut(20000);  // only a lost wake-up may run into it
    Listen(server);
    TClientSocket client;
    Watch(client, cev);
    client.SetClientType(ctBlocking);  // reads nothing until the sends are under way
    Connect(client, cev, server, sev);
    auto peer = server.Connections(0);

    const std::string first = RandomBytes(8 << 20, 1), second = RandomBytes(8 << 20, 2);
    std::string expected;
    if (mainQueuedFirst) {
      int n = 0;
      loop_.OnMain([&] { n = peer->SendBuf(first.data(), static_cast<int>(first.size())); });
      ASSERT_EQ(n, static_cast<int>(first.size()));
      expected += first;
    }
    int fromWorker = -1;
    std::thread worker([&] { fromWorker = peer->SendBuf(second.data(), static_cast<int>(second.size())); });
    expected += second;
    std::this_thread::sleep_for(100ms);  // the worker now waits

    int fromMain = -1;
    auto t0 = std::chrono::steady_clock::now();
    loop_.OnMain([&] { fromMain = peer->SendText("tail"); });
    auto took = std::chrono::steady_clock::now() - t0;
    expected += "tail";
    EXPECT_EQ(fromMain, 4);
    EXPECT_LT(took, 2s) << "the main thread waited for the worker's send";

    Inbox got;
    loop_.OnMain([&] {
      client.OnRead = [&](TObject*, TCustomSocket* s) { Drain(s, got); };
      client.SetClientType(ctNonBlocking);
    });
    worker.join();
    EXPECT_EQ(fromWorker, static_cast<int>(second.size()));
    EXPECT_TRUE(Eventually([&] { return got.Size() >= expected.size(); }, 30s));
    EXPECT_TRUE(got.Take() == expected) << "bytes lost or out of order";
    EXPECT_TRUE(peer->Connected());
    EXPECT_EQ(sev.errors, 0);
  }
}

// A reply sent on the main loop and the connection closed right after it
// (on the loop, or from a worker): a peer that reads slowly still gets every
// byte and then a clean end of stream. Reading ends with the close (no read
// event for what the peer sends later), the disconnect event comes once, after
// the bytes went out, and without an error.
TEST_F(SocketsTest, CloseKeepsWhatSendsAlreadyTook) {
  for (bool fromWorker : {false, true}) {
    SCOPED_TRACE(fromWorker ? "closed from a worker" : "closed on the loop");
    Events sev;
    TServerSocket server;
    Watch(server, sev);
    server.OnClientRead = [&](TObject*, TCustomSocket*) { ++sev.reads; };
    Listen(server);
    int raw = RawConnect(server.LocalPort(), 64 << 10);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(Eventually([&] { return sev.connects == 1; }));
    auto peer = server.Connections(0);

    // The block before the reply fills every system buffer (at most a few
    // MiB here), so the whole reply is still queued when the close comes.
    const std::string before = RandomBytes(16 << 20, 4), reply = RandomBytes(4 << 20, 5);
    size_t queued = 0;
    int disconnectsAtClose = -1;
    loop_.OnMain([&] {
      for (const std::string* part : {&before, &reply}) {
        const int size = static_cast<int>(part->size());
        ASSERT_EQ(peer->SendBuf(part->data(), size), size);
      }
      queued = peer->QueuedBytes();
      if (fromWorker) return;
      peer->Close();
      disconnectsAtClose = sev.disconnects;
    });
    if (fromWorker) std::thread([&] { peer->Close(); }).join();
    ASSERT_GE(queued, reply.size()) << "the close must find the reply queued";
    if (!fromWorker) { EXPECT_EQ(disconnectsAtClose, 0) << "the disconnect waits for the queue"; }
    EXPECT_FALSE(peer->Connected());
    EXPECT_EQ(peer->SendText("late"), 0);
    char buf[16];
    EXPECT_EQ(peer->ReceiveBuf(buf, sizeof buf), -1);
    ASSERT_EQ(::send(raw, "hello", 5, MSG_NOSIGNAL), 5);

    int err = -1;
    std::string got = ReadToEnd(raw, 1ms, err);
    ::close(raw);
    EXPECT_EQ(err, 0) << "the connection ended with a reset or a time-out";
    EXPECT_EQ(got.size(), before.size() + reply.size());
    EXPECT_TRUE(got == before + reply) << "bytes lost";
    EXPECT_TRUE(Eventually([&] { return sev.disconnects == 1; }));
    loop_.Flush();
    EXPECT_EQ(sev.disconnects, 1);
    EXPECT_EQ(sev.errors, 0);
    EXPECT_EQ(sev.reads, 0) << "a read event after the close";
    EXPECT_EQ(server.ActiveConnections(), 0);
    EXPECT_EQ(sev.offMain, 0);
  }
}

// A close that waits for its queue to a peer that never reads: it ends after
// the send time-out (error, then one disconnect event); destroying the server
// meanwhile ends it at once. Either way the peer sees the end of the stream.
TEST_F(SocketsTest, ClosingWhileThePeerNeverReads) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "server destroyed after the close" : "send time-out");
    Events sev;
    auto server = std::make_unique<TServerSocket>();
    Watch(*server, sev);
    server->SetSendTimeOut(destroy ? 120000 : 300);
    Listen(*server);
    int raw = RawConnect(server->LocalPort(), 64 << 10);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(Eventually([&] { return sev.connects == 1; }));
    auto peer = server->Connections(0);

    const std::string big(32 << 20, 'q');
    auto t0 = std::chrono::steady_clock::now();
    loop_.OnMain([&] {
      ASSERT_EQ(peer->SendBuf(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
      peer->Close();
    });
    if (destroy) {
      std::this_thread::sleep_for(100ms);
      server.reset();
      EXPECT_EQ(sev.disconnects, 0) << "no event reaches a destroyed server";
    } else {
      EXPECT_TRUE(Eventually([&] { return sev.disconnects == 1; }));
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
      EXPECT_EQ(sev.errors, 1);
      EXPECT_EQ(sev.lastErrorEvent, eeSend);
      EXPECT_EQ(sev.lastErrorCode, ETIMEDOUT);
      loop_.Flush();
      EXPECT_EQ(sev.disconnects, 1);
      EXPECT_EQ(server->ActiveConnections(), 0);
    }
    int err = -1;
    std::string got = ReadToEnd(raw, 0ms, err);
    ::close(raw);
    EXPECT_NE(err, EAGAIN) << "the connection did not end";
    EXPECT_LT(got.size(), big.size());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  }
}

// A read handler that takes nothing (it waits for a whole frame, say) still
// learns that the peer closed: bytes and then the close are a disconnect
// event, whether the close comes with the bytes or later, and whether the
// read was finished on the loop or by a worker.
TEST_F(SocketsTest, PeerCloseIsSeenWhenTheHandlerReadsNothing) {
  struct Case {
    const char* name;
    bool closeLater;
    bool deferred;
  };
  for (const Case& c : {Case{"close with the bytes", false, false}, Case{"close after a read event", true, false},
                        Case{"close after a worker's read", true, true}}) {
    SCOPED_TRACE(c.name);
    Events sev;
    TServerSocket server;
    Watch(server, sev);
    std::mutex workersLock;
    std::vector<std::thread> workers;
    server.OnClientRead = [&](TObject*, TCustomSocket* s) {
      ++sev.reads;
      if (!c.deferred) return;
      s->DeferRead();
      auto keep = s->shared_from_this();
      std::lock_guard lock(workersLock);
      workers.emplace_back([keep] {
        std::this_thread::sleep_for(2ms);
        keep->ReadDone();
      });
    };
    Listen(server);
    int raw = RawConnect(server.LocalPort(), 0);
    ASSERT_GE(raw, 0);
    ASSERT_TRUE(Eventually([&] { return sev.connects == 1; }));
    ASSERT_EQ(::send(raw, "partial", 7, MSG_NOSIGNAL), 7);
    if (c.closeLater) {
      ASSERT_TRUE(Eventually([&] { return sev.reads >= 1; }));
      std::this_thread::sleep_for(50ms);
    }
    ::close(raw);
    EXPECT_TRUE(Eventually([&] { return sev.disconnects == 1; }, 5s));
    EXPECT_EQ(server.ActiveConnections(), 0);
    EXPECT_EQ(sev.errors, 0);
    server.Close();
    std::lock_guard lock(workersLock);
    for (auto& w : workers) w.join();
  }
}

// In blocking mode nothing reads until a thread does; a peer's close is still
// noticed by the next send (from the loop or a worker), which takes nothing
// and ends the connection instead of writing into it.
TEST_F(SocketsTest, BlockingClientNoticesAPeerCloseAtItsNextSend) {
  for (bool onMain : {false, true}) {
    SCOPED_TRACE(onMain ? "send on the loop" : "send from a worker");
    Events sev, cev;
    TServerSocket server;
    Watch(server, sev);
    Listen(server);
    TClientSocket client;
    Watch(client, cev);
    client.SetClientType(ctBlocking);
    Connect(client, cev, server, sev);
    auto conn = client.Socket();
    server.Connections(0)->Close();
    ASSERT_TRUE(Eventually([&] { return sev.disconnects == 1; }));
    std::this_thread::sleep_for(50ms);  // the close reaches the client

    int sent = -1;
    if (onMain) loop_.OnMain([&] { sent = conn->SendText("request"); });
    else sent = conn->SendText("request");
    EXPECT_EQ(sent, 0);
    EXPECT_FALSE(conn->Connected());
    EXPECT_TRUE(Eventually([&] { return cev.disconnects == 1; }));
    EXPECT_EQ(cev.errors, 0);
    EXPECT_EQ(cev.offMain, 0);
  }
}

// Destroying the server (on the main loop or off it) closes its listener and
// every connection; the clients see disconnects and the server's handlers
// are never called again.
TEST_F(SocketsTest, DestroyingTheServerWithLiveConnections) {
  for (bool onMain : {false, true}) {
    SCOPED_TRACE(onMain ? "destroyed on the main loop" : "destroyed off the main loop");
    Events sev;
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    auto server = std::make_unique<TServerSocket>();
    Watch(*server, sev);
    server->OnClientRead = [&](TObject*, TCustomSocket* s) {
      if (destroyed) ++late;
      char buf[256];
      while (s->ReceiveBuf(buf, sizeof buf) > 0) {}
    };
    server->OnClientDisconnect = [&](TObject*, TCustomSocket*) {
      if (destroyed) ++late;
    };
    Listen(*server);
    int port = server->LocalPort();

    constexpr int kClients = 3;
    std::vector<std::unique_ptr<TClientSocket>> clients;
    std::vector<std::unique_ptr<Events>> cevs;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TClientSocket>());
      cevs.push_back(std::make_unique<Events>());
      Watch(*clients.back(), *cevs.back());
      Connect(*clients.back(), *cevs.back(), *server, sev);
    }
    // Traffic still under way while the server goes.
    for (auto& c : clients) c->Socket()->SendText("pending bytes");
    if (onMain)
      loop_.OnMain([&] {
        server.reset();
        destroyed = true;
      });
    else {
      server.reset();
      destroyed = true;
    }
    for (auto& c : clients) c->Socket()->SendText("more");
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(Eventually([&] { return cevs[i]->disconnects == 1; }));
    loop_.Flush();
    EXPECT_EQ(late, 0);

    // The port is free again.
    TServerSocket again;
    again.SetAddress("127.0.0.1");
    again.SetPort(port);
    EXPECT_NO_THROW(again.Open());
  }
}

// Without a loop of the program's the library's own loop thread serves the
// sockets; closing and destroying them from other threads meanwhile stays
// clean, and nothing is delivered afterwards, not even by a later loop.
TEST(SocketsWithoutLoop, OpenAndDestroyWithoutARunningLoop) {
  auto server = std::make_unique<TServerSocket>();
  std::atomic<int> events{0};
  server->OnClientConnect = [&](TObject*, TCustomSocket*) { ++events; };
  server->SetAddress("127.0.0.1");
  server->Open();
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(server->LocalPort()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  TClientSocket client;
  client.SetAddress("127.0.0.1");
  client.SetPort(server->LocalPort());
  client.OnConnect = [&](TObject*, TCustomSocket*) { ++events; };
  client.Open();
  EXPECT_TRUE(client.Connecting() || client.Active());
  std::thread([&] { server.reset(); }).join();
  client.Close();
  EXPECT_FALSE(client.Connecting());
  const int atClose = events;

  // The listener is gone: the raw peer reads end-of-stream.
  char c;
  EXPECT_LE(::recv(raw, &c, 1, 0), 0);
  ::close(raw);
  {
    kvtest::MainLoop loop;
    loop.Flush();
  }
  EXPECT_EQ(events, atClose);
}

// Connects by host name, and reports a refused connect and a connect that
// does not complete in time as connect errors.
TEST_F(SocketsTest, ConnectByHostNameAndConnectErrors) {
  Events sev;
  TServerSocket server;
  Watch(server, sev);
  Listen(server);
  {
    Events cev;
    TClientSocket client;
    Watch(client, cev);
    client.SetHost("localhost");
    client.SetPort(server.LocalPort());
    client.Open();
    EXPECT_TRUE(Eventually([&] { return cev.connects == 1; }));
    EXPECT_TRUE(client.Active());
    EXPECT_EQ(cev.errors, 0);
  }
  int freePort;
  {
    TServerSocket gone;
    Listen(gone);
    freePort = gone.LocalPort();
  }
  {
    Events cev;
    TClientSocket client;
    Watch(client, cev);
    client.SetAddress("127.0.0.1");
    client.SetPort(freePort);
    client.Open();
    EXPECT_TRUE(Eventually([&] { return cev.errors == 1; }));
    EXPECT_EQ(cev.lastErrorEvent, eeConnect);
    EXPECT_EQ(cev.lastErrorCode, ECONNREFUSED);
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.Connecting());
    EXPECT_EQ(cev.connects + cev.disconnects, 0);
  }
  {
    // A listener whose queue is full and that never accepts: the kernel drops
    // further handshakes, so the connect can only time out.
    int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(full, 0), 0);
    socklen_t len = sizeof sa;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(f);
    }
    std::this_thread::sleep_for(50ms);
    Events cev;
    TClientSocket client;
    Watch(client, cev);
    client.SetAddress("127.0.0.1");
    client.SetPort(ntohs(sa.sin_port));
    client.SetConnectTimeOut(300);
    client.Open();
    EXPECT_TRUE(Eventually([&] { return cev.errors == 1; }));
    EXPECT_EQ(cev.lastErrorEvent, eeConnect);
    EXPECT_EQ(cev.lastErrorCode, ETIMEDOUT);
    EXPECT_FALSE(client.Active());
    for (int f : fillers) ::close(f);
    ::close(full);
  }
  TClientSocket nowhere;
  EXPECT_THROW(nowhere.Open(), ESocketError) << "neither address nor host";
  nowhere.SetAddress("not an address");
  EXPECT_THROW(nowhere.Open(), ESocketError);
  TServerSocket taken;
  taken.SetAddress("127.0.0.1");
  taken.SetPort(server.LocalPort());
  EXPECT_THROW(taken.Open(), ESocketError) << "a listen failure raises to the caller";
}

// How a connection ended, as the socket tells it: a look finds a peer's close
// that no read has seen yet (blocking mode, the loop not reading); a peer's
// reset gives the system's words; a close of this side gives no reason.
TEST_F(SocketsTest, AliveAndTheReasonAConnectionEnded) {
  {
    SCOPED_TRACE("the peer closes");
    Events sev, cev;
    TServerSocket server;
    Watch(server, sev);
    Listen(server);
    TClientSocket client;
    Watch(client, cev);
    client.SetClientType(ctBlocking);
    Connect(client, cev, server, sev);
    auto conn = client.Socket();
    EXPECT_TRUE(conn->Alive());
    EXPECT_EQ(conn->EndReason(), "");
    server.Connections(0)->Close();
    ASSERT_TRUE(Eventually([&] { return !conn->Alive(); }));
    EXPECT_FALSE(conn->Connected());
    EXPECT_EQ(conn->EndReason(), "closed by the peer");
    EXPECT_TRUE(Eventually([&] { return cev.disconnects == 1; }));
    EXPECT_EQ(cev.errors, 0);
  }
  {
    SCOPED_TRACE("the peer resets");
    Events sev;
    TServerSocket server;
    Watch(server, sev);
    Listen(server);
    const int fd = RawConnect(server.LocalPort(), 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Eventually([&] { return sev.connects == 1; }));
    auto peer = server.Connections(0);
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
    ASSERT_TRUE(Eventually([&] { return sev.disconnects == 1; }));
    EXPECT_EQ(peer->EndReason(), "connection reset by peer");
    EXPECT_FALSE(peer->Alive());
  }
  {
    SCOPED_TRACE("this side closes");
    Events sev, cev;
    TServerSocket server;
    Watch(server, sev);
    Listen(server);
    TClientSocket client;
    Watch(client, cev);
    Connect(client, cev, server, sev);
    auto conn = client.Socket();
    conn->Close();
    EXPECT_FALSE(conn->Alive());
    EXPECT_TRUE(Eventually([&] { return cev.disconnects == 1; }));
    EXPECT_EQ(conn->EndReason(), "");
  }
}
