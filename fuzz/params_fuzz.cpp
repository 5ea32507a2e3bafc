// Feeds arbitrary bytes to the parameter list loader and re-encodes what it accepts.
#include <cstddef>
#include <cstdint>

#include "core/BufMemStream.h"
#include "core/KvParams.h"
#include "platform/rtl/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TBufMemStream in(const_cast<uint8_t*>(data), static_cast<int64_t>(size));
  kv::TkvParams params;
  try {
    params.LoadFromStream(in);
  } catch (const kv::Exception&) {}
  // Whatever was read completely must write out again.
  try {
    kv::TMemoryStream out;
    params.SaveToStream(out);
    out.SetPosition(0);
    kv::TkvParams again;
    again.LoadFromStream(out);
    if (again.Count() != params.Count()) __builtin_trap();
  } catch (const kv::Exception&) {}
  return 0;
}
