// Feeds arbitrary bytes to the change-record reader: a 32-bit record count,
// then the named field records of one change entry.
#include <cstddef>
#include <cstdint>

#include "core/KvBase.h"
#include "core/KvRecords.h"
#include "platform/rtl/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TMemoryStream in;
  in.WriteBuffer(data, static_cast<int64_t>(size));
  in.SetPosition(0);
  kv::TKvRecords recs;
  try {
    const int32_t count = in.ReadInt32();
    recs.ReadRecords(in, count, true);
    // A list is read whole or not at all.
    if (recs.Count() != count) __builtin_trap();
  } catch (const kv::Exception&) {
    if (recs.Count() != 0) __builtin_trap();
  }
  return 0;
}
