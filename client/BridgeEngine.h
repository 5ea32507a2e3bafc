#pragma once
// The road of a request in bridge mode: its lists go to the hosting module
// through the bridge caller, and the host's answer is the reply. Made and
// owned by the request; carries its lists while the request holds a live
// bridge handle.
#include <cstdint>
#include <string>

#include "client/ClientEngine.h"

namespace kv {

class TBridgeEngine : public TClientEngine {
public:
  explicit TBridgeEngine(TSocketRequest* aRequest);

  // Always open: nothing to open or close, no login, no ping.
  void DoClose() override {}
  TObject* GetSocket() override { return nullptr; }
  bool SupportPing() override { return false; }
  bool DoOpen(const std::string& /*Host*/, uint32_t /*Port*/) override { return true; }
  bool AlwaysOpen() const override { return true; }
  // Open, except while the request is being designed.
  bool DoGetConnected() override;
  // Raw bytes (pings, text sends) have no road through the bridge.
  int32_t SendBuf(const void* /*Buf*/, int32_t /*Count*/) override { return 0; }
  int32_t ReceiveBuf(void* /*Buf*/, int32_t /*Count*/) override { return -1; }
  TSignalResult ReadBlockData(int32_t /*TimeOutMs*/) override { return sgError; }

  // The list in the message frame, without OnStream and without length
  // prefix, to the host; while the request waits (Busy) the host's answer
  // becomes its reply, whatever its ID. True.
  bool Post(TmList& List) override;
  // The host answers within the call: the reply came when the request waits
  // no more, else the result is a time-out.
  TSignalResult Exchange(TmList& List, bool Blocking, int32_t TimeOutMs) override;

  std::string ClassName() const override { return "TBridgeEngine"; }
};

}  // namespace kv
