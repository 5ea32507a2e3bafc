/*
 * Packs a moment and a counter into one integer and prints it as base-62 text. GetUnicod advances
 * a shared counter, combines it with the clock, then raises the result to the lowest number not
 * yet issued. Both shared atomics change through compare-exchange loops, so no lock is held;
 * FormatUnicod leaves them alone.
 */
#include "memtable/KvMemUnicod.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace kv {

namespace {

constexpr int64_t B = 62;
constexpr int64_t B2 = B * B;   // 3844
constexpr int64_t B3 = B2 * B;  // 238328
constexpr uint64_t kCodeSpace = static_cast<uint64_t>(B3) * static_cast<uint64_t>(B2) * static_cast<uint64_t>(B3);
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int64_t Wrap(int64_t v, int64_t base) { return ((v % base) + base) % base; }

// The code's value as one base-62 number of eight digits.
uint64_t UnicodValue(TDateTime now, int counter) {
  int hour, minute, second, msec;
  DecodeTime(now, hour, minute, second, msec);
  const int64_t days = static_cast<int64_t>(std::floor(now.Val)) - static_cast<int64_t>(EncodeDate(2000, 11, 1).Val);
  const int64_t part1 = Wrap(days * 24 + hour, B3);
  const int64_t part2 = Wrap(minute * 60 + second, B2);
  // One centisecond is worth 1922 and the counter reaches 3843, so neighbouring centiseconds
  // overlap: centisecond 1 with counter 0 equals centisecond 0 with counter 1922. The largest sum,
  // 99 * 1922 + 3843 = 194121, stays below B3.
  const int64_t part3 = Wrap((msec / 10) * B2 / 2 + counter, B3);
  return (static_cast<uint64_t>(part1) * B2 + static_cast<uint64_t>(part2)) * B3 + static_cast<uint64_t>(part3);
}

std::string Digits(uint64_t value) {
  std::string s(8, '0');
  for (int i = 7; i >= 0; --i) {
    s[static_cast<size_t>(i)] = kAlphabet[value % B];
    value /= B;
  }
  return s;
}

std::atomic<int> gCounter{-1};       // -1 until the first call
std::atomic<uint64_t> gNextFree{0};  // lowest value not issued yet, 0 before the first code

}  // namespace

std::string FormatUnicod(TDateTime now, int counter) { return Digits(UnicodValue(now, counter)); }

std::string GetUnicod() {
  const TDateTime now = Now();
  int counter = gCounter.load();
  int next;
  do {
    if (counter < 0) {
      int hour, minute, second, msec;
      DecodeTime(now, hour, minute, second, msec);
      next = hour * 60 + minute;
    } else {
      next = counter + 1;
    }
    if (next >= B2) next = 0;
  } while (!gCounter.compare_exchange_weak(counter, next));

  const uint64_t value = UnicodValue(now, next);
  uint64_t free = gNextFree.load();
  uint64_t issued;
  // A failed exchange reloads free, so the maximum is taken again against what another thread just
  // issued. When the clock steps back, free wins and codes continue one by one.
  do { issued = std::max(value, free) % kCodeSpace; } while (!gNextFree.compare_exchange_weak(free, issued + 1));
  return Digits(issued);
}

}  // namespace kv
