// Feeds arbitrary bytes as a filter text: tokenize, read the comparisons,
// bind them to a small fixed table and test its records. Errors of the
// documented kinds are fine; a crash, a hang or a sanitizer report is not.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "memtable/KvMemCursor.h"
#include "memtable/KvMemFilter.h"
#include "memtable/KvMemLex.h"
#include "memtable/KvMemMask.h"
#include "platform/rtl/Exceptions.h"

namespace {

// NAME (short), ALIAS (short), NOTE (long), QTY, PRICE, FLAG, DAY, MEMO, PIC.
// Freed at exit: its text blocks sit behind unaligned slot pointers, which a
// leak checker cannot follow from a static that is never freed.
kv::TKvMemCursor& Table() {
  static kv::TKvMemCursor cursor;
  static const bool ready = [] {
    kv::TKvMemCursor* c = &cursor;
    std::string layout;
    for (const char* e :
         {"T.NAME A", "T.ALIAS 8", "T.NOTE s40", "T.QTY i", "T.PRICE f", "T.FLAG b", "T.DAY d", "T.MEMO m", "T.PIC o"})
      layout += std::string(e) + kv::FieldSeparator;
    c->SetLayout(layout + kv::RecordSeparator);
    c->SetFieldCount(9);
    std::string error;
    if (!c->InitFieldDefs(error)) __builtin_trap();
    const char* rows[][8] = {{"Bob", "Bob", "first", "1", "1.5", "True", "2003-01-05", "memo text"},
                             {"alice", "Al", "", "-2", "-7", "No", "", ""},
                             {"", "", "a%b_c", "70000", "1e300", "1", "1999-12-31", "x"}};
    for (const auto& row : rows) {
      kv::PKvMemRecord r = c->NewRecord(kv::vusUnmodified);
      for (int f = 0; f < 8; ++f) {
        const kv::TKvMemField& field = *c->FieldInfos()[static_cast<size_t>(f)];
        kv::AssignBufFromStr(r->Data + field.Offset, row[f], field);
      }
    }
    c->NewRecord(kv::vusUnmodified);  // an all-empty record
    return true;
  }();
  (void)ready;
  return cursor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kv::TKvMemCursor& table = Table();

  std::unique_ptr<kv::TKvMemFilterList> list;
  try {
    list = kv::ParseFilterText(text);
  } catch (const kv::EDatabaseError&) { return 0; }
  if (list) {
    try {
      const kv::TKvMemFilter filter(*list, table, nullptr);
      for (int i = 0; i < table.GetRecordCount(); ++i) {
        for (bool ci : {false, true}) {
          try {
            (void)filter.Match(*table.GetData(i), ci);
          } catch (const kv::EDatabaseError&) {}
        }
      }
    } catch (const kv::Exception&) {  // a binding error or a mask with too many runs
    }
  }

  // The same bytes as a LIKE pattern, and split into a value and a pattern.
  try {
    const kv::TKvMemMask mask(text);
    (void)mask.Matches(text);
    const size_t half = size / 2;
    (void)kv::LikeMask(text.substr(0, half), text.substr(half));
  } catch (const kv::EDatabaseError&) {
    __builtin_trap();  // masks raise the general exception only
  } catch (const kv::Exception&) {}
  return 0;
}
