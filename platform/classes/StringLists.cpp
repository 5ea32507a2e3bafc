/*
 * Implements an abstract list of text lines and a vector-backed list that pairs each line with an
 * object pointer. The base class builds searches, bulk edits, name/value access and the text and
 * delimited forms on a few virtual operations such as Count, Get, Insert, Delete and Clear, and
 * the derived class supplies the storage and sorting. Compound edits run inside nested updates, so
 * listeners hear one change when the outermost ends. In the derived list, sorted_ makes Put,
 * Insert and Move raise and lets lookups use binary search, which needs the lines ordered by the
 * current CompareStrings.
 */
#include "platform/classes/StringLists.h"

#include <algorithm>
#include <utility>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

namespace {

constexpr const char* SDuplicateString = "String list does not allow duplicates";
constexpr const char* SSortedListError = "Operation not allowed on sorted list";

// Holds an update open for a scope. The change report that ending it fires
// may raise: End() on the way out lets that error out; a scope left by an
// error ends the update quietly.
class UpdateScope {
public:
  explicit UpdateScope(TStrings& list) : list_(list) { list_.BeginUpdate(); }
  // Does nothing after End(). A destructor is noexcept by default, so an error from a change
  // handler that left it would terminate the program.
  ~UpdateScope() {
    if (open_) Quietly([&] { list_.EndUpdate(); });
  }
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;
  void End() {
    // Cleared before the call: if EndUpdate raises, the destructor must not lower the count a
    // second time.
    open_ = false;
    list_.EndUpdate();
  }

private:
  TStrings& list_;
  bool open_ = true;
};

// The cast keeps bytes from 0x80 up out of the blanks where char is signed. Control characters
// count as blanks.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// ---------------------------------------------------------------------------
// TStrings

void TStrings::Error(const char* msg, int32_t data) { throw EStringListError(Format(msg, data)); }

// IndexOf and IndexOfName compare through this virtual, so an override changes both searches.
int TStrings::CompareStrings(std::string_view a, std::string_view b) const { return CompareText(a, b); }

void TStrings::Put(int32_t index, const std::string& s) {
  // Fetched before Delete, which takes the object away along with its line.
  TObject* obj = GetObject(index);
  UpdateScope scope(*this);
  Delete(index);
  InsertObject(index, s, obj);
  scope.End();
}

// The base stores no objects. With PutObject ignoring its argument, a list of plain lines can
// still take AddObject, InsertObject and Exchange.
TObject* TStrings::GetObject(int32_t) const { return nullptr; }

void TStrings::PutObject(int32_t, TObject*) {}

int32_t TStrings::Add(const std::string& s) {
  int32_t index = Count();
  Insert(index, s);
  return index;
}

int32_t TStrings::AddObject(const std::string& s, TObject* obj) {
  int32_t index = Add(s);
  PutObject(index, obj);
  return index;
}

void TStrings::InsertObject(int32_t index, const std::string& s, TObject* obj) {
  Insert(index, s);
  PutObject(index, obj);
}

void TStrings::Exchange(int32_t a, int32_t b) {
  UpdateScope scope(*this);
  // Line a and its object are copied out first, because the Put and PutObject on a overwrite them
  // before b is written.
  std::string sa = Get(a);
  TObject* oa = GetObject(a);
  Put(a, Get(b));
  PutObject(a, GetObject(b));
  Put(b, sa);
  PutObject(b, oa);
  scope.End();
}

void TStrings::Move(int32_t from, int32_t to) {
  if (from == to) return;
  std::string s = Get(from);
  TObject* obj = GetObject(from);
  // The target is the position after removal: moving 0 to 2 in A B C deletes A and inserts it at 2
  // of B C, giving B C A. It is checked before Delete so that a bad target loses no line.
  if (to < 0 || to >= Count()) Error(SListIndexError, to);
  UpdateScope scope(*this);
  Delete(from);
  InsertObject(to, s, obj);
  scope.End();
}

void TStrings::AddStrings(const TStrings& strings) {
  UpdateScope scope(*this);
  // The count is taken once, so a list added to itself doubles instead of growing without end.
  int32_t n = strings.Count();
  for (int32_t i = 0; i < n; ++i) AddObject(strings.Get(i), strings.GetObject(i));
  scope.End();
}

void TStrings::Assign(TPersistent* Source) {
  if (auto* strings = dynamic_cast<TStrings*>(Source)) {
    Assign(*strings);
    return;
  }
  TPersistent::Assign(Source);
}

void TStrings::Assign(const TStrings& source) {
  // Without this test, Clear would empty the source before its lines were copied.
  if (&source == this) return;
  UpdateScope scope(*this);
  Clear();
  AddStrings(source);
  scope.End();
}

bool TStrings::Equals(const TStrings& other) const {
  int32_t n = Count();
  if (n != other.Count()) return false;
  for (int32_t i = 0; i < n; ++i)
    if (Get(i) != other.Get(i)) return false;
  return true;
}

int32_t TStrings::IndexOf(std::string_view s) const {
  int32_t n = Count();
  for (int32_t i = 0; i < n; ++i)
    if (CompareStrings(Get(i), s) == 0) return i;
  return -1;
}

int32_t TStrings::IndexOfName(std::string_view name) const {
  int32_t n = Count();
  for (int32_t i = 0; i < n; ++i) {
    std::string s = Get(i);
    // The name ends at the first separator, so with '=' the line "a=b=c" has the name "a" and the
    // value "b=c". Lines without a separator cannot match.
    size_t p = s.find(nameValueSeparator_);
    if (p != std::string::npos && CompareStrings(std::string_view(s).substr(0, p), name) == 0) return i;
  }
  return -1;
}

int32_t TStrings::IndexOfObject(const TObject* obj) const {
  int32_t n = Count();
  for (int32_t i = 0; i < n; ++i)
    if (GetObject(i) == obj) return i;
  return -1;
}

std::string TStrings::Text() const {
  std::string r;
  int32_t n = Count();
  for (int32_t i = 0; i < n; ++i) {
    r += Get(i);
    r += "\r\n";
  }
  return r;
}

void TStrings::SetText(std::string_view text) {
  UpdateScope scope(*this);
  Clear();
  size_t i = 0;
  // Each pass takes one line and its break. "a\r\n\r\nb" gives "a", "" and "b", while a break at
  // the very end adds no empty line, so the output of Text() reads back to the same count.
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    Add(std::string(text.substr(start, i - start)));
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
  }
  scope.End();
}

std::string TStrings::Delimited(char delimiter, char quote) const {
  std::string r;
  int32_t n = Count();
  for (int32_t i = 0; i < n; ++i) {
    std::string s = Get(i);
    // An empty item is quoted too; otherwise a list holding one empty line would look the same as
    // an empty list.
    bool needsQuotes = s.empty() || std::any_of(s.begin(), s.end(),
                                                [&](char c) { return IsBlank(c) || c == quote || c == delimiter; });
    if (i) r += delimiter;
    r += needsQuotes ? QuotedStr(s, quote) : s;
  }
  return r;
}

void TStrings::SetDelimited(std::string_view text, char delimiter, char quote) {
  // The text ends at its first NUL, as the platform read it.
  text = text.substr(0, text.find('\0'));
  UpdateScope scope(*this);
  Clear();
  size_t p = 0;
  auto skipBlanks = [&] {
    while (p < text.size() && IsBlank(text[p])) ++p;
  };
  skipBlanks();
  // Each pass reads one item and at most one delimiter after it. With ',' the text "a,,b" gives
  // "a", "" and "b", since the second pass starts on a delimiter and adds an empty run. Blanks
  // alone also separate, so "a b" gives two items.
  while (p < text.size()) {
    if (text[p] == quote) {
      Add(ExtractQuotedStr(text, p, quote));
    } else {
      size_t start = p;
      while (p < text.size() && !IsBlank(text[p]) && text[p] != delimiter) ++p;
      Add(std::string(text.substr(start, p - start)));
    }
    skipBlanks();
    if (p < text.size() && text[p] == delimiter) {
      if (p + 1 == text.size()) Add(std::string());  // a trailing delimiter ends with an empty item
      ++p;
      skipBlanks();
    }
  }
  scope.End();
}

std::string TStrings::DelimitedText() const { return Delimited(delimiter_, quoteChar_); }

void TStrings::SetDelimitedText(std::string_view text) { SetDelimited(text, delimiter_, quoteChar_); }

std::string TStrings::CommaText() const { return Delimited(',', '"'); }

void TStrings::SetCommaText(std::string_view text) { SetDelimited(text, ',', '"'); }

std::string TStrings::Names(int32_t index) const {
  std::string s = Get(index);
  size_t p = s.find(nameValueSeparator_);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStrings::ValueFromIndex(int32_t index) const {
  // A negative index yields an empty value, while one past the end goes to Get and its index
  // check.
  if (index < 0) return std::string();
  std::string s = Get(index);
  size_t p = s.find(nameValueSeparator_);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

void TStrings::SetValueFromIndex(int32_t index, const std::string& value) {
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  // With a negative index there is no line to change, so a new one with an empty name is added,
  // such as "=value".
  if (index < 0) {
    AddObject(nameValueSeparator_ + value, nullptr);
    return;
  }
  Put(index, Names(index) + nameValueSeparator_ + value);
}

std::string TStrings::Values(std::string_view name) const {
  int32_t i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValue(std::string_view name, const std::string& value) {
  int32_t i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = std::string(name) + nameValueSeparator_ + value;
  if (i < 0) Add(line);
  else Put(i, line);
}

void TStrings::BeginUpdate() {
  // The state is reported while the count is still 0, because TStringList::Changing stays silent
  // at any other count.
  if (updateCount_ == 0) SetUpdateState(true);
  ++updateCount_;
}

void TStrings::EndUpdate() {
  // An unmatched call is ignored, so the count cannot go below zero and upset later updates.
  if (updateCount_ <= 0) return;
  // Lowered before the report, so that Changed sees a count of 0 and fires.
  if (--updateCount_ == 0) SetUpdateState(false);
}

void TStrings::LoadFromStream(TStream& stream) {
  std::string text;
  char buf[65536];
  for (;;) {
    // A read may return less than a full buffer; only zero or less ends the loop. The text is
    // split after it has been gathered whole, so a CR LF that straddles two reads stays one line
    // break.
    int64_t n = stream.Read(buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  SetText(text);
}

void TStrings::SaveToStream(TStream& stream) const {
  std::string text = Text();
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void TStrings::LoadFromFile(const std::string& fileName) {
  TFileStream f(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(f);
}

void TStrings::SaveToFile(const std::string& fileName) const {
  TFileStream f(fileName, fmCreate);
  SaveToStream(f);
}

// ---------------------------------------------------------------------------
// TStringList

TStringList::~TStringList() {
  // The handlers go first, so an owned object whose destructor touches the list cannot reach
  // listeners during teardown.
  OnChange = nullptr;
  OnChanging = nullptr;
  if (ownsObjects_)
    for (auto& item : items_) delete item.obj;
}

void TStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) Error(SListIndexError, index);
}

void TStringList::Changing() {
  // Single edits inside an update are muted here and in Changed; the outermost BeginUpdate and
  // EndUpdate report for them.
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::SetUpdateState(bool updating) {
  if (updating) Changing();
  else Changed();
}

int TStringList::CompareStrings(std::string_view a, std::string_view b) const {
  return caseSensitive_ ? CompareStr(a, b) : CompareText(a, b);
}

std::string TStringList::Get(int32_t index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].s;
}

void TStringList::Put(int32_t index, const std::string& s) {
  if (sorted_) Error(SSortedListError, 0);
  CheckIndex(index);
  Changing();
  items_[static_cast<size_t>(index)].s = s;
  Changed();
}

TObject* TStringList::GetObject(int32_t index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].obj;
}

void TStringList::PutObject(int32_t index, TObject* obj) {
  CheckIndex(index);
  Changing();
  items_[static_cast<size_t>(index)].obj = obj;
  Changed();
}

int32_t TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

int32_t TStringList::AddObject(const std::string& s, TObject* obj) {
  // Find replaces this end position with the ordered one. With dupIgnore the existing line's index
  // is returned and obj is not stored; with dupAccept the new line goes in front of its equals.
  int32_t index = Count();
  if (sorted_ && Find(s, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) Error(SDuplicateString, 0);
  }
  InsertItem(index, s, obj);
  return index;
}

void TStringList::Insert(int32_t index, const std::string& s) { InsertObject(index, s, nullptr); }

void TStringList::InsertObject(int32_t index, const std::string& s, TObject* obj) {
  if (sorted_) Error(SSortedListError, 0);
  if (index < 0 || index > Count()) Error(SListIndexError, index);
  InsertItem(index, s, obj);
}

// Makes no checks of its own: AddObject passes Count or the result of Find, and InsertObject has
// tested the range and the sorted state. This is how Add can still insert while Insert is refused.
void TStringList::InsertItem(int32_t index, const std::string& s, TObject* obj) {
  Changing();
  items_.insert(items_.begin() + index, Item{s, obj});
  Changed();
}

void TStringList::Delete(int32_t index) {
  CheckIndex(index);
  Changing();
  TObject* obj = items_[static_cast<size_t>(index)].obj;
  // The line leaves the list before its object is freed, so the object's destructor does not find
  // a dangling pointer here.
  items_.erase(items_.begin() + index);
  if (ownsObjects_) delete obj;
  Changed();
}

void TStringList::Clear() {
  // Clearing an empty list reports no change.
  if (items_.empty()) return;
  Changing();
  // The items are moved out first, so destructors of owned objects see an empty list.
  std::vector<Item> old;
  old.swap(items_);
  if (ownsObjects_)
    for (auto& item : old) delete item.obj;
  Changed();
}

void TStringList::Exchange(int32_t a, int32_t b) {
  CheckIndex(a);
  CheckIndex(b);
  Changing();
  std::swap(items_[static_cast<size_t>(a)], items_[static_cast<size_t>(b)]);
  Changed();
}

void TStringList::Move(int32_t from, int32_t to) {
  CheckIndex(from);
  CheckIndex(to);
  if (from == to) return;
  if (sorted_) Error(SSortedListError, 0);
  // Moves in place, so an owned object is not freed on the way.
  Changing();
  // Iterators are taken after Changing, whose handler could alter the vector. For 0 to 2 in A B C
  // D, the first three items rotate left by one, giving B C A D.
  auto first = items_.begin();
  if (from < to) std::rotate(first + from, first + from + 1, first + to + 1);
  else std::rotate(first + to, first + from, first + from + 1);
  Changed();
}

// Relies on the lines being ordered by CompareStrings. A match does not stop the search but moves
// hi below it: for b in a b b c, mid 1 matches, mid 0 is smaller, and lo ends at 1, the first b.
// With no match, lo is the first greater line, or Count.
bool TStringList::Find(std::string_view s, int32_t& index) const {
  int32_t lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int32_t mid = lo + (hi - lo) / 2;
    int c = CompareStrings(items_[static_cast<size_t>(mid)].s, s);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = lo;
  return found;
}

int32_t TStringList::IndexOf(std::string_view s) const {
  if (!sorted_) return TStrings::IndexOf(s);
  int32_t index;
  return Find(s, index) ? index : -1;
}

void TStringList::Sort() {
  CustomSort([](TStringList& list, int32_t a, int32_t b) {
    return list.CompareStrings(list.items_[static_cast<size_t>(a)].s, list.items_[static_cast<size_t>(b)].s);
  });
}

void TStringList::CustomSort(const TStringListSortCompare& compare) {
  // A sorted list is left alone, since another order would break Find. SetSorted and
  // SetCaseSensitive therefore call Sort while sorted_ is false.
  if (sorted_ || Count() < 2) return;
  // Bottom-up merge sort of a permutation: the list stays as it is until the
  // end, and a comparer that is not a consistent order cannot run out of range.
  size_t n = items_.size();
  std::vector<int32_t> perm(n), tmp(n);
  for (size_t i = 0; i < n; ++i) perm[i] = static_cast<int32_t>(i);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // The bounds are clipped to n because the last run may be short or have no partner: with 5
      // items and width 2, the run at 4 has mid and hi both 5 and is simply copied.
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      // The right item is taken only when strictly smaller, so equal lines keep their order.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = compare(*this, perm[j], perm[i]) < 0 ? perm[j++] : perm[i++];
      while (i < mid) tmp[k++] = perm[i++];
      while (j < hi) tmp[k++] = perm[j++];
    }
    perm.swap(tmp);
  }
  Changing();
  std::vector<Item> sorted;
  sorted.reserve(n);
  for (int32_t i : perm) sorted.push_back(std::move(items_[static_cast<size_t>(i)]));
  items_.swap(sorted);
  Changed();
}

void TStringList::SetSorted(bool v) {
  if (v == sorted_) return;
  // Sorted before the flag is set, because CustomSort does nothing once it is on.
  if (v) Sort();
  sorted_ = v;
}

void TStringList::SetCaseSensitive(bool v) {
  if (v == caseSensitive_) return;
  caseSensitive_ = v;
  if (sorted_) {
    // The old order may be wrong under the new comparison, and the flag has to be off for Sort to
    // act.
    sorted_ = false;
    Sort();
    sorted_ = true;
  }
}

}  // namespace kv
