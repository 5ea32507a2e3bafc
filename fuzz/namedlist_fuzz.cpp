// Feeds arbitrary bytes to the named value list's stream form, then walks
// what it accepted through the readers and saves it back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/NamedValueList.h"
#include "platform/rtl/Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TNamedValueList list;
  try {
    list.LoadFromString(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const kv::Exception&) { return 0; }
  for (int32_t i = 0; i < list.Count(); ++i) {
    const std::string& name = list.Getnames(i);
    try {
      (void)list.DataSize(i);
    } catch (const kv::Exception&) {}
    try {
      (void)list.ReadBuffer(name);
      kv::TNamedValueList nested;
      list.ReadList(name, nested);
    } catch (const kv::Exception&) {}
  }
  std::string saved;
  try {
    saved = list.SaveToString();
  } catch (const kv::Exception&) {
    return 0;  // a BCD value beyond the currency range does not save
  }
  // What was saved loads back whole.
  kv::TNamedValueList again;
  again.LoadFromString(saved);
  if (again.Count() != list.Count()) __builtin_trap();
  return 0;
}
