#pragma once
// The memory table engine's field layer in one include: field types and
// descriptions, layouts, slots and record buffers, the value codec, the
// comparison rules, unique codes and the message table; plus the engine's
// small text routines.
#include <cstdint>
#include <string>
#include <string_view>

#include "memtable/KvMemCodec.h"
#include "memtable/KvMemCompare.h"
#include "memtable/KvMemConst.h"
#include "memtable/KvMemField.h"
#include "memtable/KvMemLayout.h"
#include "memtable/KvMemSlots.h"
#include "memtable/KvMemUnicod.h"

namespace kv {

// The first value when `condition` holds, else the second.
inline int32_t _if(bool condition, int32_t a, int32_t b) { return condition ? a : b; }
inline std::string _if(bool condition, std::string a, std::string b) { return condition ? std::move(a) : std::move(b); }

// The text with every blank replaced by `c`.
std::string vSpaceToChar(std::string_view text, char c);
// The length of a zero-terminated text; 0 for none.
int32_t SafeStrLen(const char* text);
// The characters from `pos` (1-based) up to the next Tabulator or the end;
// `pos` moves past the tab. A position beyond the text gives "" and stays.
std::string NextTabItem(std::string_view text, int32_t& pos);

}  // namespace kv
