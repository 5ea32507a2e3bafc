// Feeds arbitrary bytes to the Variant value decoder and re-encodes what it accepts.
#include <cstddef>
#include <cstdint>

#include "core/BufMemStream.h"
#include "core/VariantCodec.h"
#include "platform/rtl/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TBufMemStream in(const_cast<uint8_t*>(data), static_cast<int64_t>(size));
  kv::Variant v;
  try {
    kv::LoadVariantFromStream(v, in);
    kv::TMemoryStream out;
    kv::SaveVariantToStream(v, out);
  } catch (const kv::Exception&) {}
  return 0;
}
