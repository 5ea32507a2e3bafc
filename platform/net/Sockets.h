#pragma once
// A connected TCP socket with the platform's event model on the main loop.
//
// A TCustomSocket is one connection: a server's per-client socket, or the
// connection of a TClientSocket. It is shared-owned (std::shared_ptr); the
// components keep their connections, and whoever else needs one across
// threads keeps a shared_ptr too.
//
// Events (connect, read, disconnect, error) run on the main loop, through the
// owning component's handlers; once the component is destroyed no event
// reaches it.
//
// Reads. One read is in flight per connection: after a read event the next
// one comes only when the read handler returned, or, when the handler handed
// the reading to another thread with DeferRead, once that thread called
// ReadDone. When the handler (or that thread) read something and more is
// pending, a new read event follows at once; when it read nothing, the next
// event waits for new bytes, and a peer that closed meanwhile is a disconnect
// event even with bytes left unread (nothing more can come for them). A peer's
// close is a disconnect event, never a read event.
//
// Sends. SendBuf is callable from any thread and never raises SIGPIPE. A call
// on the main thread never waits: what the socket does not take at once is
// queued and written by the main loop (while another thread's SendBuf is under
// way, the bytes queue behind it). A call on any other thread waits on the
// socket until it took everything. A peer that takes no byte for SendTimeOut
// milliseconds is dropped: an error event (eeSend, ETIMEDOUT), then the
// disconnect event.
//
// Closing. Close works from any thread and keeps what sends already took:
// reading ends at once (no further read event; Connected() is false, further
// sends return 0, a thread waiting to read wakes), but while bytes are queued,
// or a worker's SendBuf is under way, the descriptor stays until they are
// written; then it is shut down and the disconnect event follows on the main
// loop. A peer that takes no byte for SendTimeOut is dropped as above (error
// event, then the disconnect). What the system took goes out after the close,
// as with a graceful close; unread input is dropped first so that the close is
// no reset. With nothing queued, Close on the main thread delivers the
// disconnect event before it returns, as the platform did; elsewhere the event
// is posted. Destroying the owning component, or a hard error, closes at once
// and drops what is queued. The descriptor is closed only when no other thread
// uses its number any more. A close that the socket found itself (the peer
// closed, an error) is always posted, so a thread reading in blocking mode
// never runs the disconnect handler inside its read. The disconnect event
// comes once per connection.
//
// Blocking mode (the client's ctBlocking): the loop does not read, so a
// peer's close is noticed by the next read, or by the next send once nothing
// is left to read (that send returns 0). After a hold the loop watches the
// connection again once it stayed unheld for a millisecond.
//
// Error codes are errno values. The platform's would-block code is never
// reported (a full socket waits or queues instead).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"

namespace kv {

KV_DECLARE_EXCEPTION(ESocketError, Exception);

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// The platform's "operation would block" code; handlers that test for it may
// keep doing so, it simply never comes.
inline constexpr int SocketErrorWouldBlock = 10035;

// Default time (ms) a peer may take no byte of a pending send before it is dropped.
inline constexpr uint32_t DefaultSendTimeOut = 30000;

class TCustomSocket;

using TSocketNotifyEvent = std::function<void(TObject* Sender, TCustomSocket* Socket)>;
// ErrorCode is in and out: a handler that sets it to 0 takes the error;
// otherwise it is reported to Application().HandleException as ESocketError.
using TSocketErrorEvent =
    std::function<void(TObject* Sender, TCustomSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode)>;

namespace net_detail {
class SocketHub;
class SocketFactory;
}  // namespace net_detail

class TCustomSocket : public TObject, public std::enable_shared_from_this<TCustomSocket> {
public:
  ~TCustomSocket() override;
  TCustomSocket(const TCustomSocket&) = delete;
  TCustomSocket& operator=(const TCustomSocket&) = delete;
  std::string ClassName() const override { return "TCustomSocket"; }

  // Writes Count bytes (see Sends above). Returns the bytes accepted: Count,
  // or fewer when the connection closed or failed (nothing more will go out).
  int SendBuf(const void* Buf, int Count);
  int SendText(const std::string& Text);
  // SendBuf for a blocking-mode caller that reads the connection right after
  // (a request and its reply): the look for a peer that closed, which costs a
  // system call, is left to that read, which finds the close at once.
  int SendBeforeRead(const void* Buf, int Count);

  // Reads up to Count bytes that are pending now, without waiting. Returns the
  // count read; 0 when nothing is pending; -1 when the connection is closed
  // (a read that finds the peer closed or a hard error closes it, and the
  // disconnect event goes to the main loop).
  int ReceiveBuf(void* Buf, int Count);
  std::string ReceiveText();
  // Bytes pending to be read now; 0 when closed.
  int ReceiveLength();
  // Blocking mode: waits on the calling thread until bytes are pending, the
  // connection closed or failed, or TimeOutMs passed (negative: no limit).
  // True when a ReceiveBuf now returns at once with data or -1; false after
  // the time-out. Bytes that main-thread sends queued go out meanwhile.
  bool WaitForData(int TimeOutMs);
  // For the thread that reads the connection itself (a deferred read, or
  // blocking mode): waits up to TimeOutMs for bytes and reads up to Count of
  // them. Returns the count read; 0 when none came in time; -1 when the
  // connection is closed (as ReceiveBuf). Off the main loop the wait happens
  // inside the read itself.
  int ReceiveWait(void* Buf, int Count, int TimeOutMs);
  // For the thread that holds a deferred read and goes on reading the
  // connection itself: the loop stops hearing of its bytes until the read is
  // handed back (ReadDone). Spares the loop a wake-up for every message that
  // thread reads.
  void Unwatch();

  // Inside a read handler: the read goes on elsewhere; no read event comes
  // until ReadDone is called (from any thread).
  void DeferRead();
  void ReadDone();

  void Close();
  // Open: neither side closed it and no error ended it.
  bool Connected() const;
  // Connected, after a look for a close or an error of the peer that no read
  // has found yet (one system call); one found ends the connection as a read
  // would, the disconnect event following on the main loop.
  bool Alive();
  // Why the connection ended when the socket found the end itself: "closed
  // by the peer", or the system's words for the error ("connection reset by
  // peer"). Empty while open and after a Close of this side.
  std::string EndReason() const;
  // The peer closed its side or the connection failed, looked at now without
  // reading (bytes still unread do not hide it); for an owner whose read is
  // busy with a long request.
  bool PeerClosed() const;

  // The connection's own lock, for callers that must keep others' sends out
  // between several calls (SendBuf itself never interleaves with another).
  void Lock();
  void Unlock();

  std::string RemoteAddress() const;
  // The peer's host name, looked up on each call (the address when it has none).
  std::string RemoteHost() const;
  int RemotePort() const;
  std::string LocalAddress() const;
  int LocalPort() const;

  // A slot for the owner's use (the server keeps its user here).
  void* Data() const;
  void SetData(void* Value);
  // An id of this connection, never 0 and never reused in the process.
  uint32_t Handle() const;

  uint32_t SendTimeOut() const;
  void SetSendTimeOut(uint32_t Ms);
  // Bytes that a main-thread SendBuf queued and the loop has not written yet.
  size_t QueuedBytes() const;

private:
  friend class net_detail::SocketFactory;
  struct Impl;
  explicit TCustomSocket(std::unique_ptr<Impl> impl);

  // All on the main loop.
  void StartReading();
  void ArmRead(bool checkNow);
  void OnReadable();
  // Starts the loop's wait for bytes (from any thread). Mutex held.
  void WatchLocked();
  void StartWriter();
  void WaitWritable();
  void OnWritable();
  void ArmSendTimer(uint32_t ms);
  // Writes what the socket takes of the queue; the error, or 0. Mutex held.
  int FlushSomeLocked();
  // SendBuf on the main thread (queues, never waits) and on any other (waits).
  int SendOnMain(const char* p, int Count);
  // SendBuf once the look for a closed peer is done (or left to a read).
  int SendChecked(const char* p, int Count);
  int SendWaiting(const char* p, int Count);
  // Appends to the loop's queue. Mutex held.
  void QueueLocked(const char* p, size_t n);
  // Stops the loop's reading (blocking mode) or resumes it.
  void HoldReads(bool hold);
  // Takes the descriptor out of the loop's reactor, when no wait of the loop
  // is pending on it, or puts it back (false: it could not). Mutex held.
  void DetachLocked();
  bool AttachLocked();
  // Blocking mode: the loop's wait starts again at `due`, or later when the
  // socket was held meanwhile. Mutex held.
  void ArmRewatchLocked(std::chrono::steady_clock::time_point due);

  // Marks the connection closed and shuts the descriptor down; true for the
  // first caller. A graceful shut drops unread input first. Mutex held for
  // ShutLocked.
  bool Shut();
  bool ShutLocked(bool graceful);
  // The disconnect event: now on the main thread, else posted to it.
  void Finish();
  // Closes at once, dropping what is queued (the owner goes).
  void CloseNow();
  // After a Close that waited for queued bytes: shuts down once all are out.
  void EndDrain();
  // Blocking mode: the peer closed and nothing is left to read; closes.
  bool PeerLeftUnwatched();
  // The end of a connection that the socket found itself: the error event (if
  // any) and the disconnect event, on the main loop.
  void Fail(TErrorEvent event, int code, bool onLoop);
  void FinishClose();
  void ReleaseLocked();
  void EndUse();

  std::unique_ptr<Impl> impl_;
};

}  // namespace kv
