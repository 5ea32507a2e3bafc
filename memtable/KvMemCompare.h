#pragma once
// Comparison of slots and records. Every comparison here is a strict weak
// order, so it can drive a sort: NaN sorts before every number, null texts
// before set ones, blobs and graphics compare equal.
#include <string_view>

#include "memtable/KvMemField.h"

namespace kv {

// -1, 0 or 1 as slot A is smaller, equal or larger, by the field's type:
// integers, dates and times by signed value; true before false; floats by
// value; texts by the text comparison (a right-aligned short text key,
// Numeric 1, compares shorter texts first, as numbers written in digits);
// a null long text or memo before a set one; unknown, blob and graphic equal.
int CompareBuf(const void* a, const void* b, const TKvMemField& field, bool caseInsensitive);

// Compares the first `count` fields of the list (all for a negative count)
// with CompareBuf, case-sensitive; the first non-zero result, else 0.
int CompareRec(const void* bufA, const void* bufB, const TKvMemFieldList& fields, int count);

// The text comparison: ordinal bytes, or with ASCII letters folded when
// case-insensitive; on an equal prefix the shorter text comes first.
int CompareMemText(std::string_view a, std::string_view b, bool caseInsensitive);

// Appends the field of each name in the ";"-separated list (found
// case-insensitively, names trimmed), skipping unknown names and the blob kinds.
void GetFldInfoList(const TKvMemFieldInfos& infos, TKvMemFieldList& list, std::string_view names);
// The field of a name, compared case-insensitively; nullptr when none.
TKvMemField* FindMemField(const TKvMemFieldInfos& infos, std::string_view name);

}  // namespace kv
