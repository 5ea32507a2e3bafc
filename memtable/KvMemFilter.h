#pragma once
// Binding a filter's comparisons to a cursor's fields and testing records.
//
// A memory dataset keeps the condition list of its Filter text
// (ParseFilterText, KvMemLex.h). For each filtering pass (rebuilding the
// visible list, a record search) it binds the list to its cursor and then
// tests records:
//
//   TKvMemFilter filter(*conditions, *cursor, this);   // binds; may raise
//   for (PKvMemRecord r : ...) if (filter.Match(*r, caseInsensitive)) ...
//
// Binding, in list order: a left operand that names no field raises
// "Field %s is not found"; a right identifier or quoted literal that names
// a field makes a comparison of two fields (a right identifier that names
// none raises "Field %s is not found"); any other right operand sets the
// condition's Value, and a LIKE compiles its Mask from it (the mask error
// of KvMemMask.h). A LIKE whose right side is not a quoted pattern (a
// field, a number, NULL, TRUE, FALSE) raises "Error in comparison
// expression". Table qualifiers play no part.
//
// Testing, condition by condition, the first rejection ends it: LIKE
// matches the left field's text; every other clause compares the left
// field with the right field of the same record (fields of different types
// raise "Types of compared fields are not equal") or with Value converted
// to the left field's type (an empty Value is the type's empty value, so
// X = NULL compares with the empty value); "*=" accepts every record.
// A layout with null flags (a SQL dataset's) compares as SQL does instead:
// a NULL field passes only "X = NULL", a set one only "X <> NULL", and a
// comparison or LIKE with a NULL on either side rejects the record.
//
// Errors are EDatabaseError naming the dataset (DatabaseError). The filter
// keeps pointers into the list and the cursor's fields: it is valid only
// while neither the list nor the cursor's layout changes, so make one per
// filtering pass.
#include <cstdint>
#include <memory>
#include <vector>

#include "memtable/KvMemLex.h"
#include "memtable/KvMemTbl.h"

namespace kv {

class TComponent;
class TKvMemCursor;

class TKvMemFilter {
public:
  // Binds every condition of List to Cursor's fields (writing Value and
  // Mask into the list). Dataset names the errors; it may be null.
  TKvMemFilter(TKvMemFilterList& List, const TKvMemCursor& Cursor, const TComponent* Dataset);
  ~TKvMemFilter();
  TKvMemFilter(const TKvMemFilter&) = delete;
  TKvMemFilter& operator=(const TKvMemFilter&) = delete;

  // True when the record passes every condition; false for a record
  // without data (absent). CaseInsensitive: the dataset's foCaseInsensitive.
  bool Match(const TKvMemRecord& Record, bool CaseInsensitive) const;
  // The same over a record buffer of the cursor's layout.
  bool MatchBuffer(const uint8_t* Data, bool CaseInsensitive) const;

private:
  struct Bound;
  std::vector<Bound> bound_;
  TKvMemFieldInfos valueFields_;          // the slot form of each converted Value
  std::unique_ptr<TKvMemBuffer> values_;  // the converted Values, one slot each
  const TKvMemCursor& cursor_;
  const TComponent* dataset_;
};

}  // namespace kv
