#pragma once
// A layout built from short entries ("A l", "T.NAME s20") for the tests.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "memtable/KvMemTbl.h"

namespace kvtest {

struct MemLayout {
  kv::TKvMemFieldInfos fields;
  int32_t recordSize = 0;
  kv::TKvMemField& operator[](size_t i) { return *fields.at(i); }
};

inline std::string LayoutText(std::initializer_list<std::string> entries) {
  std::string text;
  for (const auto& e : entries) text += e + kv::FieldSeparator;
  return text + kv::RecordSeparator;
}

inline MemLayout MakeMemLayout(std::initializer_list<std::string> entries) {
  MemLayout l;
  std::string error;
  EXPECT_TRUE(kv::ParseLayout(LayoutText(entries), static_cast<int32_t>(entries.size()), l.fields, l.recordSize, error))
      << error;
  return l;
}

}  // namespace kvtest
