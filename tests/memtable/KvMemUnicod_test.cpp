#include "memtable/KvMemUnicod.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace kv;

namespace {

bool InAlphabet(const std::string& code) {
  for (char c : code)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

TEST(KvMemUnicod, CodeOfAMoment) {
  const TDateTime start = EncodeDate(2000, 11, 1);
  EXPECT_EQ(FormatUnicod(start, 0), "00000000");
  // Hour 25 since the start, second 123 of the hour, centisecond 45 and counter 5:
  // "00P", "1z" and 45 * 3844 / 2 + 5 = 86495 = "MV5".
  EXPECT_EQ(FormatUnicod(TDateTime(start + 1 + EncodeTime(1, 2, 3, 450)), 5), "00P1zMV5");
  // The last day on which the hours part fits after one reduction.
  const std::string late = FormatUnicod(TDateTime(start + 19859 + EncodeTime(23, 59, 59, 990)), 3843);
  EXPECT_EQ(late, "zzjw3oUz");
  // Later days and days before the start still give eight characters.
  for (double day : {19860.0, 40000.0, -1.0, -5000.0}) {
    const std::string code = FormatUnicod(TDateTime(start + day + 0.7), 7);
    EXPECT_EQ(code.size(), 8u);
    EXPECT_TRUE(InAlphabet(code)) << code;
  }
}

TEST(KvMemUnicod, CodesNeverRepeatAcrossThreads) {
  constexpr int kThreads = 8, kEach = 1250;
  std::vector<std::vector<std::string>> codes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&codes, t] {
      for (int i = 0; i < kEach; ++i) codes[t].push_back(GetUnicod());
    });
  for (auto& th : threads) th.join();

  std::set<std::string> all;
  for (const auto& list : codes) {
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].size(), 8u);
      EXPECT_TRUE(InAlphabet(list[i])) << list[i];
      if (i > 0) {
        EXPECT_LT(list[i - 1], list[i]);  // each thread sees rising codes
      }
    }
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
