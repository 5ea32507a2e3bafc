// Feeds arbitrary bytes to the message-frame loader, then reads every item
// the way a request handler would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/MessageList.h"
#include "platform/rtl/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TmList list;
  try {
    // Only kv::Exception counts as a refusal; an exception of another type escapes and ends the
    // run as a finding.
    list.LoadFromString(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const kv::Exception&) { return 0; }
  for (int32_t i = 0; i < list.Count(); ++i) {
    // One try for each item: a failed conversion does not keep the items after it from being read.
    try {
      switch (list.ReadType(i)) {
        case kv::rfArray: list.AsArray(i); break;
        case kv::rfList: {
          kv::TmList nested;
          list.AsList(i, nested);
          break;
        }
        case kv::rfExtended: list.AsExtended(i); break;
        case kv::rfInteger: list.AsInteger(i); break;
        case kv::rfInt64: list.AsInt64(i); break;
        // Other item types are not converted.
        default: break;
      }
    } catch (const kv::Exception&) {}
  }
  return 0;
}
