#pragma once
// A server for client tests that answers frames as the test tells it. It
// listens on a free loopback port, reassembles the client's frames, and
// hands every message list to the test's script on the main loop; the
// script answers through the Reply helpers (at once, later, or not at all).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ByteReader.h"
#include "core/MessageList.h"
#include "platform/app/Application.h"
#include "platform/net/ServerSocket.h"

namespace kvtest {

class ScriptedServer {
public:
  // The connection a list came on, and the list.
  using Script = std::function<void(kv::TCustomSocket* conn, kv::TmList& request)>;

  ScriptedServer() {
    server_.SetAddress("127.0.0.1");
    server_.SetPort(0);
    server_.OnClientConnect = [this](kv::TObject*, kv::TCustomSocket* s) {
      auto reader = std::make_shared<kv::TByteReader>();
      reader->OnData = [this, s](kv::TObject*, std::unique_ptr<kv::TMemoryStream>& stream) { OnFrame(s, *stream); };
      std::lock_guard lock(mutex_);
      readers_[s] = reader;
      ++connects;
    };
    server_.OnClientDisconnect = [this](kv::TObject*, kv::TCustomSocket* s) {
      std::lock_guard lock(mutex_);
      readers_.erase(s);
      ++disconnects;
    };
    server_.OnClientRead = [this](kv::TObject*, kv::TCustomSocket* s) {
      char buf[8384];
      int n = s->ReceiveBuf(buf, sizeof buf);
      std::shared_ptr<kv::TByteReader> reader;
      {
        std::lock_guard lock(mutex_);
        auto it = readers_.find(s);
        if (it != readers_.end()) reader = it->second;
      }
      if (n > 0 && reader) reader->Write(buf, n, true);
    };
    server_.OnClientError = [](kv::TObject*, kv::TCustomSocket*, kv::TErrorEvent, int& code) { code = 0; };
    server_.Open();
  }
  ~ScriptedServer() = default;

  int Port() const { return server_.LocalPort(); }
  void Close() { server_.Close(); }

  // What to do with each list; the default answers a LOGIN with success.
  void SetScript(Script s) {
    std::lock_guard lock(mutex_);
    script_ = std::move(s);
  }

  // What to do with each payload that is no message list (pings, say).
  using RawScript = std::function<void(kv::TCustomSocket* conn, const std::string& payload)>;
  void SetRawScript(RawScript s) {
    std::lock_guard lock(mutex_);
    rawScript_ = std::move(s);
  }
  // Answers a ping with a pong carrying the version.
  static void SendPong(kv::TCustomSocket* conn, int32_t version) {
    kv::TMemoryStream payload;
    payload.WriteInt32(13);
    payload.WriteInt32(6);
    payload.WriteBuffer("^PONG^", 6);
    payload.WriteInt32(version);
    SendPayload(conn, payload);
  }

  // Lists received so far (copies), and the raw payloads of other kinds.
  std::vector<std::string> Types() {
    std::lock_guard lock(mutex_);
    return types_;
  }
  std::string LastFrame(const std::string& type) {
    std::lock_guard lock(mutex_);
    return lastFrame_[type];
  }
  std::vector<std::string> RawPayloads() {
    std::lock_guard lock(mutex_);
    return raw_;
  }

  // Sends a list as one frame.
  static void Send(kv::TCustomSocket* conn, kv::TmList& list) {
    kv::TMemoryStream payload;
    list.SaveToStream(payload);
    SendPayload(conn, payload);
  }
  static void SendPayload(kv::TCustomSocket* conn, kv::TMemoryStream& payload) {
    std::string frame(4, '\0');
    const uint32_t len = static_cast<uint32_t>(payload.Size() + 4);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(len >> (8 * i));
    frame.append(reinterpret_cast<const char*>(payload.MemoryView()), static_cast<size_t>(payload.Size()));
    conn->SendBuf(frame.data(), static_cast<int>(frame.size()));
  }
  // A reply with RESULT, the given ID and extra items added by fill.
  static void Reply(kv::TCustomSocket* conn, int32_t id, bool result,
                    const std::function<void(kv::TmList&)>& fill = nullptr) {
    kv::TmList reply;
    reply.WriteInteger("ID", id);
    reply.WriteBoolean("RESULT", result);
    if (fill) fill(reply);
    Send(conn, reply);
  }
  // The same, after ms milliseconds (on the main loop); the connection is
  // kept alive until then.
  static void ReplyLater(kv::TCustomSocket* conn, uint32_t ms, int32_t id, bool result,
                         std::function<void(kv::TmList&)> fill = nullptr) {
    auto keep = conn->shared_from_this();
    kv::Application().SetTimer(
        ms, [keep, id, result, fill] { Reply(keep.get(), id, result, fill); }, false);
  }
  static void AcceptLogin(kv::TCustomSocket* conn, kv::TmList& request) {
    Reply(conn, request.ReadInteger("ID", 0), true, [](kv::TmList& r) {
      r.WriteString("BANNER", "scripted");
      r.WriteString("DATEFORMAT", "dd.mm.yyyy");
      r.WriteString("LOCALADDR", "127.0.0.1");
    });
  }

  std::atomic<int> connects{0};
  // Connections whose end the server has seen (after every byte they sent).
  std::atomic<int> disconnects{0};

private:
  void OnFrame(kv::TCustomSocket* conn, kv::TMemoryStream& stream) {
    stream.SetPosition(0);
    const std::string bytes(reinterpret_cast<const char*>(stream.MemoryView()), static_cast<size_t>(stream.Size()));
    kv::TmList list;
    if (bytes.size() < 4 || bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0 ||
        !list.LoadFromStream(stream)) {
      RawScript script;
      {
        std::lock_guard lock(mutex_);
        raw_.push_back(bytes);
        script = rawScript_;
      }
      if (script) script(conn, bytes);
      return;
    }
    Script script;
    {
      std::lock_guard lock(mutex_);
      const std::string type = list.ReadString("TYPE", "");
      types_.push_back(type);
      lastFrame_[type] = bytes;
      script = script_;
    }
    if (script) script(conn, list);
    else if (list.ReadString("TYPE", "") == "LOGIN") AcceptLogin(conn, list);
  }

  std::mutex mutex_;
  std::map<kv::TCustomSocket*, std::shared_ptr<kv::TByteReader>> readers_;
  Script script_;
  RawScript rawScript_;
  std::vector<std::string> types_;
  std::map<std::string, std::string> lastFrame_;
  std::vector<std::string> raw_;
  // Last, so that it goes first: no event runs once it is gone.
  kv::TServerSocket server_;
};

}  // namespace kvtest
