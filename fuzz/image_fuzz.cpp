// Feeds arbitrary bytes to the saved-table loader. The first byte picks the
// mode (bit 0: the cursor holds a password, bit 1: load errors are ignored,
// bit 2: a load filter is set); the rest is the image. What loads is read
// field by field and saved again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "memtable/KvMemCursor.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  kv::TMemoryStream in;
  in.WriteBuffer(data + 1, static_cast<int64_t>(size - 1));
  in.SetPosition(0);

  kv::TKvMemCursor c;
  if (mode & 1) c.SetPassword("secret");
  c.SetIgnoreLoadErrors((mode & 2) != 0);
  if (mode & 4) c.OnLoadFilter = [](kv::TKvMemCursor*, kv::PKvMemRecord, bool& accept) { accept = true; };
  std::string error;
  try {
    if (c.LoadFromStream(in, error)) {
      for (int i = 0; i < c.GetRecordCount(); ++i)
        for (int k = 0; k < c.GetFieldCount(); ++k) {
          std::string text;
          c.GetFieldText(*c.GetFieldInfo(k), *c.GetData(i), text, false, false);
        }
      kv::TMemoryStream out;
      c.SaveToStream(out);
      out.SetPosition(0);
      kv::TKvMemCursor again;
      again.SetPassword(c.Password());
      if (!again.LoadFromStream(out, error)) __builtin_trap();  // what was saved must load
    }
  } catch (const kv::EDatabaseError&) {
    // the writer refuses some values a lenient load kept
  }
  return 0;
}
