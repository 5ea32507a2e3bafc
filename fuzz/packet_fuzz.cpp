// Feeds arbitrary bytes to the dataset packet loader with a memory table as
// the target. What loads is written out again as a packet, which must load.
#include <cstddef>
#include <cstdint>

#include "core/DatasetPacket.h"
#include "memtable/KvMemTable.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TMemoryStream in;
  in.WriteBuffer(data, static_cast<int64_t>(size));
  in.SetPosition(0);
  kv::TKvMemTable table(nullptr);
  try {
    kv::LoadDBFromStream(&table, in, true);
  } catch (const kv::Exception&) {
    return 0;  // refused, or a value the table's fields cannot take
  }
  kv::TMemoryStream out;
  if (!kv::SaveDBToStream(nullptr, &table, out, 0, 0, "", true)) __builtin_trap();
  out.SetPosition(0);
  kv::TKvMemTable again(nullptr);
  kv::LoadDBFromStream(&again, out, true);
  if (again.RecordCount() != table.RecordCount()) __builtin_trap();
  return 0;
}
