/*
 * Runs the sample server inside the test process and talks to it through real client connections
 * on a port the system picks. The first test takes the admin password from the server's log
 * callback, logs in with it, reads the virtual memo, then creates and rereads the one file behind
 * all other names. Its steps build on each other: the failed open must come before the file is
 * created, and the log is counted after the server closes. The second test calls the program's
 * main function and checks its exit codes.
 */
#include "samples/horvane/Horvane.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ClientSockel.h"
#include "client/FileClient.h"
#include "client/Request.h"
#include "platform/rtl/Exceptions.h"
#include "server/Server.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using namespace kv::horvane;
using kvtest::MainLoopTest;

namespace {

// A client set up but not yet connected, so that a test can try a wrong password. The engine is
// declared before the request and thus outlives it on destruction.
struct HorvaneClient {
  explicit HorvaneClient(int aPort, const std::string& aUser, const std::string& aPassword) {
    request.SetClientEngine(&engine);
    request.ConnectProp()->SetHost("127.0.0.1");
    request.ConnectProp()->SetPort(static_cast<uint32_t>(aPort));
    request.ConnectProp()->SetUserName(aUser);
    request.ConnectProp()->SetPassword(aPassword);
    request.SetWaitCursor(0);
    request.SetTimeOut(5);
    // Starts from a fresh option set, not from the request's current one.
    TRequestOptions o;
    o.Include(doBlockOnRequest);
    request.SetOptions(o);
  }
  ~HorvaneClient() { request.SetConnected(false); }
  TClientSockel engine{nullptr};
  TRequest request{nullptr};
};

}  // namespace

// The memo comes as the virtual file; any other name is the program's ".tmp"
// file, opened with the client's mode; logins are checked.
TEST_F(MainLoopTest, HorvaneServesItsVirtualFileAndItsTmpFile) {
  kvtest::TempDir dir;
  std::string password;
  std::mutex logLock;
  std::string log;
  THorvaneOptions options;
  options.Port = 0;
  options.UsersFile = dir.File("horvane.users");
  options.TmpFile = dir.File("horvane.tmp");
  THorvane app(options, [&](const std::string& aLine) {
    // The callback may come from a server thread while the test searches the log, hence the lock.
    std::lock_guard lock(logLock);
    log += aLine + "\n";
    // The generated password appears only in this log line; everything after the marker is taken
    // as the password, so no text may follow it.
    const std::string marker = "(shown only now): ";
    if (size_t at = aLine.find(marker); at != std::string::npos) password = aLine.substr(at + marker.size());
  });
  app.Open();
  ASSERT_FALSE(password.empty());

  HorvaneClient stranger(app.Port(), "admin", "wrong");
  EXPECT_FALSE(stranger.request.Open(false));

  HorvaneClient client(app.Port(), "admin", password);
  ASSERT_TRUE(client.request.Open(true));
  std::unique_ptr<TFileClient> file = client.request.GetFileClient();
  file->SetBufferSize(16);  // several reads
  file->Open(VirtualFileName(), fmOpenRead);
  TMemoryStream memo;
  EXPECT_EQ(file->CopyTo(memo, 0), static_cast<int32_t>(MemoText().size()));
  EXPECT_EQ(std::string(static_cast<const char*>(memo.Memory()), memo.Size()), MemoText());
  // Makes sure that the memo has CR LF line ends, so the comparison above also proves that they
  // arrive unchanged.
  EXPECT_NE(MemoText().find("\r\n"), std::string::npos);
  file->Close();

  // The tmp file is not there yet: a read open fails, and the log says so,
  // then logs the failed request once it is answered.
  EXPECT_ANY_THROW(file->Open("missing", fmOpenRead));
  auto logged = [&](const std::string& aText) {
    std::lock_guard lock(logLock);
    return log.find(aText) != std::string::npos;
  };
  EXPECT_TRUE(logged("file request failed: missing #")) << log;
  // This line is written after the client has its answer, so it may come later than the exception
  // and is waited for; the line before must already be there.
  EXPECT_TRUE(kvtest::Eventually([&] { return logged(": #FILESERV: 11611 "); })) << log;

  // The client's name is no path: despite the ".." the bytes land in options.TmpFile, and "other"
  // below opens the same 7 bytes.
  file->Open("whatever/../name", fmCreate);
  file->Write("written", 7);
  file->Close();
  std::ifstream in(options.TmpFile, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written");
  file->Open("other", fmOpenRead);
  EXPECT_EQ(file->Size(), 7);
  file->Close();
  app.Close();
  // The requests that succeeded are not in the log.
  const std::string mark = "request failed: admin #";
  size_t failed = 0;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++failed;
  // Just the open of "missing" counts. The stranger's refused login, also as admin, must not add a
  // line with this mark.
  EXPECT_EQ(failed, 1u) << log;
}

TEST(HorvaneProgram, Options) {
  // The arguments are taken by value, so the writable pointers in argv stay valid until
  // HorvaneMain returns.
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return HorvaneMain(static_cast<int>(argv.size()), argv.data());
  };
  // A port out of range, an option without its value and an unknown option each end with 2; asking
  // for help is no error and gives 0.
  EXPECT_EQ(run({"horvane", "--port", "-1"}), 2);
  EXPECT_EQ(run({"horvane", "--users"}), 2);
  EXPECT_EQ(run({"horvane", "--bogus"}), 2);
  EXPECT_EQ(run({"horvane", "--help"}), 0);
}
