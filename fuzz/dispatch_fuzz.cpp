// Feeds arbitrary bytes into one connection of a server on an in-memory
// engine: through the user's frame reader, the dispatcher and the built-in
// request kinds, cut into chunks as the first bytes say. A login handler
// accepts the name "fuzzer", and a second user "peer" is logged in, so that
// the logged-in kinds and the messages between users are reached. Checks that
// nothing crashes and that every byte sent to either connection is whole
// frames of message lists or pongs.
//
// Input: byte 0 = how many chunk sizes follow (0..7); byte 1 = flags (bit 0:
// log in as "fuzzer" before the input, bit 1: a small MaxPacket); then the
// chunk sizes, then the bytes of the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/MessageList.h"
#include "server/LockMem.h"
#include "server/Server.h"
#include "server/ServerProps.h"
#include "server/User.h"
#include "tests/server/FakeEngine.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every byte a connection received is a sequence of whole frames, each a
// message list or a pong.
void CheckReplies(const std::string& aBytes) {
  std::vector<std::string> payloads;
  try {
    payloads = kvtest::Payloads(aBytes);
  } catch (const std::exception&) { Check(false); }
  for (const std::string& p : payloads) {
    int32_t kind = -1;
    if (p.size() >= 4) std::memcpy(&kind, p.data(), 4);
    if (kind == 13) {
      Check(p.size() == 18 && p.compare(4, 10, std::string("\x06\0\0\0^PONG^", 10)) == 0);
      continue;
    }
    kv::TmList list;
    Check(list.LoadFromString(p));
  }
}

std::string LoginFrame(const char* aName) {
  kv::TmList list;
  list.WriteInteger("ID", 1);
  list.WriteString("TYPE", "LOGIN");
  list.WriteString("USERNAME", aName);
  list.WriteString("PASSWORD", "x");
  return kvtest::Frame(list.SaveToString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cutCount = std::min<size_t>(data[0] % 8, size - 2);
  const uint8_t flags = data[1];
  const uint8_t* cuts = data + 2;
  const uint8_t* body = data + 2 + cutCount;
  const size_t bodySize = size - 2 - cutCount;

  kvtest::FakeEngine engine;
  kv::TKvLockMem locks(nullptr);
  locks.SetLockRetryCount(1);
  {
    kv::TKavlon server(nullptr);
    server.SetEngine(&engine);
    server.SetOptions({});  // requests are parsed on the feeding thread
    server.LockProp()->SetLocker(&locks);
    server.PacketOptions()->SetMaxPacket(flags & 2 ? 256 : 65536);
    server.OnUserLogin = [](kv::TObject*, kv::TkvUser*, const std::string& aName, const std::string&, kv::TkvParams*,
                            kv::TkvParams*, bool&, bool& aAccept) { aAccept = aName == "fuzzer"; };
    server.OnClientMsg = [](kv::TObject*, kv::TkvUser*, const std::string&, const kv::Variant& aData,
                            kv::Variant& aResult, bool& aOk) {
      aResult = aData;
      aOk = true;
    };
    server.Open();

    auto peer = engine.Accept();
    peer->UserInfo().UserName = "peer";
    peer->Options()->Include(kv::nusLoggedIn);
    server.AddUser(peer.get());

    auto user = engine.Accept();
    if (flags & 1) engine.Feed(user.get(), LoginFrame("fuzzer"));
    size_t at = 0;
    for (size_t i = 0; at < bodySize; ++i) {
      size_t n = cutCount ? cuts[i % cutCount] % 64 + 1 : bodySize;
      n = std::min(n, bodySize - at);
      engine.Feed(user.get(), std::string(reinterpret_cast<const char*>(body + at), n));
      at += n;
    }
    CheckReplies(engine.Out(user.get()));
    CheckReplies(engine.Out(peer.get()));
    server.Close();
  }
  engine.DropConnections();
  return 0;
}
