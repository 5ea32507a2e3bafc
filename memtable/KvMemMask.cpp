#include "memtable/KvMemMask.h"

#include "memtable/KvMemConst.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool IsRunChar(char c) { return c == '%' || c == '*'; }
bool IsAnyChar(char c) { return c == '?' || c == '_'; }

}  // namespace

TKvMemMask::TKvMemMask(std::string_view Mask) {
  // Two passes: count the elements, then fill an array allocated once.
  for (int pass = 0; pass < 2; ++pass) {
    int n = 0, runs = 0;
    bool pending = false;
    auto add = [&](bool anyChar, char ch, size_t position) {
      if (pending && ++runs > MaxRuns) {
        // The message carries the pattern as it is; Format would stop at a '\0'.
        std::string text = _V_INVALIDMASK;
        text.replace(text.find("%s"), 2, std::string(Mask));
        text.replace(text.find("%d"), 2, std::to_string(position));
        throw Exception(text);
      }
      if (pass == 1) elements_[static_cast<size_t>(n)] = TKvMemMaskElement{pending, anyChar, ch};
      pending = false;
      ++n;
    };
    for (size_t i = 0; i < Mask.size(); ++i) {
      const char c = Mask[i];
      if (IsRunChar(c)) pending = true;
      else if (IsAnyChar(c)) {
        if (!pending) add(true, 0, i + 1);
      } else add(false, Upper(c), i + 1);
    }
    add(false, 0, Mask.size() + 1);
    if (pass == 0) {
      count_ = n;
      elements_ = std::make_unique<TKvMemMaskElement[]>(static_cast<size_t>(n));
    }
  }
}

bool TKvMemMask::Matches(std::string_view Text) const {
  // Standard run matching: every run but the most recent keeps the shortest
  // stretch that lets the rest match, so a failure only ever lets the most
  // recent run take one more character. This gives the same answers as
  // retrying every earlier run, without its exponential cost.
  const size_t len = Text.size();
  const int last = count_ - 1;  // the closing element
  size_t p = 0;
  int i = 0;
  int runElement = -1;  // the element after the most recent run
  size_t runFrom = 0;   // where that element is tried next
  for (;;) {
    const TKvMemMaskElement& e = elements_[static_cast<size_t>(i)];
    if (e.AfterRun) {
      if (i == last) return true;  // a closing run takes the rest
      // The first place from p where the literal occurs.
      while (p < len && Upper(Text[p]) != e.Ch) ++p;
      if (p == len) return false;  // no earlier run can help: it would only start later
      runElement = i;
      runFrom = p + 1;
      ++p;
      ++i;
      continue;
    }
    bool ok;
    if (i == last) ok = p == len;
    else if (e.AnyChar) ok = p < len;
    else ok = p < len && Upper(Text[p]) == e.Ch;
    if (ok) {
      if (i == last) return true;
      ++p;
      ++i;
      continue;
    }
    if (runElement < 0) return false;
    p = runFrom;
    i = runElement;
  }
}

bool LikeMask(std::string_view Value, std::string_view Mask) {
  const TKvMemMask mask(Mask);
  return mask.Matches(Value);
}

}  // namespace kv
