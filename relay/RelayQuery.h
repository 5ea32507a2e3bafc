#pragma once
// The relay's query dataset, which can pass the second server's packet on
// to the client as it came instead of loading its rows and writing them
// out again, and the check that says when those bytes are the same.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "client/DatasetMan.h"

namespace kv {

// True when the packet is one that loading into the relay's query table and
// writing every row back out (all fields) gives unchanged: fields of the
// common types, none required, with unique names, each value in the form
// its field writes (as this system's servers send them), the record count
// as the total, nothing after the last record. aRecords gets the record
// count and aHeadSize the bytes before the first record.
bool PacketPassesAsIs(std::string_view aPacket, int32_t& aRecords, size_t& aHeadSize);

// A query dataset whose open, when armed, keeps a packet that passes as it
// is and opens with the packet's fields but none of its rows. Its class
// name stays TQueryMan's: to everything else it is one.
class TRelayQuery : public TQueryMan {
public:
  using TQueryMan::TQueryMan;

  // Arms (or disarms) the next open.
  void SetPassOn(bool Value) { passOn_ = Value; }
  // The packet the last armed open kept, handed over once: nullptr when
  // the rows were loaded. aRecords gets its record count.
  std::shared_ptr<TStream> TakePacket(int32_t& aRecords);

  bool FetchOpen(TmList& Reply) override;

private:
  bool passOn_ = false;
  std::shared_ptr<TStream> kept_;
  int32_t keptRecords_ = 0;
};

}  // namespace kv
