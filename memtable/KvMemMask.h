#pragma once
// Compiled LIKE patterns of the memory table's filter language.
//
// "%" and "*" stand for any run of characters (several in a row make one
// run), "?" and "_" for any one character; "?" and "_" right after a run are
// dropped, so "a%_" reads as "a%". Every other character matches itself,
// ASCII case ignored. A pattern holds at most 30 runs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kv {

// One element of a compiled pattern.
struct TKvMemMaskElement {
  bool AfterRun = false;  // a run stood before this element
  bool AnyChar = false;   // matches any one character
  char Ch = 0;            // the literal in upper case; '\0' for the closing element
};

class TKvMemMask {
public:
  static constexpr int MaxRuns = 30;

  // Compiles the pattern. A 31st run raises Exception "'%s' is an invalid
  // mask at (%d)" with the pattern and the 1-based position of the character
  // after that run (the pattern's length + 1 for the end).
  explicit TKvMemMask(std::string_view Mask);
  TKvMemMask(const TKvMemMask&) = delete;
  TKvMemMask& operator=(const TKvMemMask&) = delete;

  // True when the whole text matches. Runs in time proportional to the text
  // length times the pattern length at worst: after a failure only the most
  // recent run takes one more character.
  bool Matches(std::string_view Text) const;

  // The elements; the last one is always the closing element (Ch '\0', not AnyChar).
  int Count() const { return count_; }
  const TKvMemMaskElement& Elements(int Index) const { return elements_[static_cast<size_t>(Index)]; }

private:
  std::unique_ptr<TKvMemMaskElement[]> elements_;
  int count_ = 0;
};

// Compiles Mask and matches Value against it (the mask error as above).
bool LikeMask(std::string_view Value, std::string_view Mask);

}  // namespace kv
