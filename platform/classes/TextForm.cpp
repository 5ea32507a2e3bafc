/*
 * Reads a component tree from its text form and writes one back. A lexer supplies one token at a
 * time to a recursive reader, which creates or reuses components under the root, looks up each
 * property by name and passes the parsed value to its setter. References to components wait until
 * the whole text is read, because they may name objects that come later; only then is Loaded
 * called. A read that fails before that point frees the components it made. The writer walks the
 * same property tables and leaves out properties that are not stored or hold their default.
 */
#include "platform/classes/TextForm.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/rtl/AnsiStrings.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

namespace {

// Bounds the recursion of both reader and writer, so deeply nested input raises an error instead
// of exhausting the stack.
constexpr int kMaxNesting = 32;
constexpr const char* SInvalidPropertyValue = "Invalid property value";

std::string LineSuffix(int line) { return " (line " + std::to_string(line) + ")"; }

[[noreturn]] void Fail(const std::string& message, int line) { throw EReadError(message + LineSuffix(line)); }

// Runs code that is not the reader's own (setters, constructors) and adds the
// line of the form to the message of what it raises.
template <class F>
auto AtLine(int line, F&& f) -> decltype(f()) {
  // The exception is caught by reference and rethrown with a bare throw, so it keeps its own type.
  // Only outside calls are wrapped: an error from Fail already has its line and would get a second
  // one.
  try {
    return f();
  } catch (Exception& e) {
    e.SetMessage(e.Message() + LineSuffix(line));
    throw;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The lexer's types are named (not file-local): TFormReader, which TComponent
// befriends and so lives in kv itself, holds a Lexer.
namespace form_detail {

enum class Tok { End, Ident, String, Integer, Float, Symbol };

// The magnitude is unsigned because the lexer returns a minus sign as a separate symbol; the
// reader joins the two.
struct Token {
  Tok type = Tok::End;
  std::string text;        // identifier or string value
  uint64_t magnitude = 0;  // Integer
  double number = 0;       // Float
  char symbol = 0;         // Symbol
  int line = 1;
};

class Lexer {
public:
  // Reads the first token at once, so Cur() is valid from the start and a malformed first token
  // raises here. Only a view is kept, so the text must outlive the lexer.
  explicit Lexer(std::string_view s) : s_(s) { Next(); }
  const Token& Cur() const { return tok_; }

  void Next() {
    SkipBlanks();
    // Reset whole, so no value of the previous token remains. At the end of the text it stays
    // Tok::End, however often Next is called.
    tok_ = Token{};
    tok_.line = line_;
    if (pos_ >= s_.size()) return;
    char c = s_[pos_];
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
      tok_.type = Tok::Ident;
      tok_.text = s_.substr(start, pos_ - start);
    } else if (c == '\'' || c == '#') {
      ReadString();
    } else if (IsDigit(c) || c == '$') {
      ReadNumber();
    } else {
      // Any other character becomes a symbol without complaint; the reader rejects it where it
      // does not fit.
      tok_.type = Tok::Symbol;
      tok_.symbol = c;
      ++pos_;
    }
  }

private:
  void SkipBlanks() {
    while (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) <= ' ') {
      if (s_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }

  // Quoted runs ('' is a quote) and #nn / #$hh byte codes, written together.
  void ReadString() {
    // Pieces join while they touch: 'It''s'#13#10 is one token holding It's, CR and LF. A blank
    // between two pieces ends the token.
    std::string out;
    while (pos_ < s_.size()) {
      if (s_[pos_] == '\'') {
        ++pos_;
        while (true) {
          // A constant may not run over a line end, so a missing quote is reported on its own
          // line.
          if (pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r') Fail("Invalid string constant", line_);
          char ch = s_[pos_++];
          if (ch != '\'') {
            out += ch;
          } else if (pos_ < s_.size() && s_[pos_] == '\'') {
            out += '\'';
            ++pos_;
          } else {
            break;
          }
        }
      } else if (s_[pos_] == '#') {
        ++pos_;
        bool hex = pos_ < s_.size() && s_[pos_] == '$';
        if (hex) ++pos_;
        int value = 0, digits = 0;
        while (pos_ < s_.size()) {
          int d = hex ? HexValue(s_[pos_]) : (IsDigit(s_[pos_]) ? s_[pos_] - '0' : -1);
          if (d < 0) break;
          value = value * (hex ? 16 : 10) + d;
          // Tested after each digit, so a long run of digits fails before value can overflow.
          if (value > 255) Fail("Invalid string constant", line_);
          ++digits;
          ++pos_;
        }
        if (digits == 0) Fail("Invalid string constant", line_);
        out += static_cast<char>(value);
      } else {
        break;
      }
    }
    tok_.type = Tok::String;
    tok_.text = std::move(out);
  }

  void ReadNumber() {
    size_t start = pos_;
    if (s_[pos_] == '$') {
      ++pos_;
      uint64_t v = 0;
      int digits = 0;
      for (; pos_ < s_.size() && HexValue(s_[pos_]) >= 0; ++pos_, ++digits) {
        // If the top four bits are in use, another digit would shift them out. Sixteen digits fit,
        // and leading zeros do not count against the limit.
        if (v >> 60) Fail(SInvalidPropertyValue, line_);
        v = v * 16 + static_cast<uint64_t>(HexValue(s_[pos_]));
      }
      if (digits == 0) Fail(SInvalidPropertyValue, line_);
      tok_.type = Tok::Integer;
      tok_.magnitude = v;
      return;
    }
    bool isFloat = false;
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    // A point belongs to the number only if a digit follows; in "1." the point is left as a
    // symbol.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && IsDigit(s_[pos_ + 1])) {
      isFloat = true;
      ++pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // Looks ahead without moving pos_: unless digits follow the mark, "1e" stays the integer 1
      // followed by the identifier e.
      size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
      if (p < s_.size() && IsDigit(s_[p])) {
        isFloat = true;
        pos_ = p;
        while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = first + text.size();
    if (isFloat) {
      // from_chars does not take a '+' after the exponent mark.
      std::string plain(text);
      plain.erase(std::remove(plain.begin(), plain.end(), '+'), plain.end());
      auto r = std::from_chars(plain.data(), plain.data() + plain.size(), tok_.number);
      if (r.ec != std::errc() || r.ptr != plain.data() + plain.size()) Fail(SInvalidPropertyValue, line_);
      tok_.type = Tok::Float;
    } else {
      // Fails when the digits exceed 64 bits, instead of wrapping around.
      auto r = std::from_chars(first, last, tok_.magnitude);
      if (r.ec != std::errc() || r.ptr != last) Fail(SInvalidPropertyValue, line_);
      tok_.type = Tok::Integer;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  Token tok_;
};

}  // namespace form_detail

namespace {

using form_detail::Lexer;
using form_detail::Tok;
using form_detail::Token;

// Keywords are ordinary identifiers compared without regard to case, so the lexer needs no list of
// them.
bool IsKeyword(const Token& t, std::string_view word) { return t.type == Tok::Ident && SameText(t.text, word); }
bool IsObjectStart(const Token& t) {
  return IsKeyword(t, "object") || IsKeyword(t, "inherited") || IsKeyword(t, "inline");
}
bool IsSymbol(const Token& t, char c) { return t.type == Tok::Symbol && t.symbol == c; }

}  // namespace

// Reads one form into a root; a friend of TComponent for the loading states.
class TFormReader {
public:
  explicit TFormReader(std::string_view text) : lex_(text) {}

  int Line() const { return lex_.Cur().line; }

  // Accepts "object Name: Class" and "object Class". Only the token after the first identifier
  // tells whether that was a name or a class, and without a name the result is empty.
  void ReadHeader(std::string& name, std::string& className) {
    if (!IsObjectStart(lex_.Cur())) Fail("'object' expected", Line());
    lex_.Next();
    std::string first = ExpectIdent();
    if (IsSymbol(lex_.Cur(), ':')) {
      lex_.Next();
      name = std::move(first);
      className = ExpectIdent();
    } else {
      name.clear();
      className = std::move(first);
    }
  }

  void ReadRoot(TComponent* root, const std::string& name, int line) {
    root_ = root;
    try {
      // Marked before anything is set, so the setters can already see that the component is
      // loading.
      Mark(root);
      if (!name.empty() && root->Name() != name) AtLine(line, [&] { root->SetName(name); });
      ReadBody(root, 1);
      // Anything after the root's own 'end' is refused.
      if (lex_.Cur().type != Tok::End) Fail("End of form expected", Line());
      ResolveFixups();
    } catch (...) {
      // Runs for errors of every type, including those that do not derive from Exception.
      Abandon();
      throw;
    }
    // Outside the try: once Loaded calls have begun, a failure no longer deletes the created
    // components, and Finish only clears their states.
    Finish();
  }

private:
  // A reference waiting for its target. The object and prop pointers must stay valid until
  // ResolveFixups, which is one reason a collection may not be cleared twice.
  struct Fixup {
    TPersistent* object;
    const TPropInfo* prop;
    std::string name;
    int line;
  };

  std::string ExpectIdent() {
    if (lex_.Cur().type != Tok::Ident) Fail("Identifier expected", Line());
    // Copied before Next, which overwrites the current token.
    std::string s = lex_.Cur().text;
    lex_.Next();
    return s;
  }
  void ExpectSymbol(char c) {
    if (!IsSymbol(lex_.Cur(), c)) Fail(std::string("'") + c + "' expected", Line());
    lex_.Next();
  }
  void ExpectEnd() {
    if (!IsKeyword(lex_.Cur(), "end")) Fail("'end' expected", Line());
    lex_.Next();
  }

  void Mark(TComponent* c) {
    c->IncludeState(csLoading);
    c->IncludeState(csReading);
    // The root is kept out of the list because Finish and Abandon handle it separately. The search
    // keeps a component from being listed, and so from getting Loaded, twice.
    if (c != root_ && std::find(loading_.begin(), loading_.end(), c) == loading_.end()) loading_.push_back(c);
  }

  // Properties, then nested objects, then 'end'.
  void ReadBody(TComponent* c, int depth) {
    // Once the first nested object has been read, a further property fails at ExpectEnd, as only
    // more objects or 'end' may follow.
    while (!IsKeyword(lex_.Cur(), "end") && !IsObjectStart(lex_.Cur())) {
      if (lex_.Cur().type == Tok::End) Fail("'end' expected", Line());
      ReadProperty(c, depth);
    }
    while (IsObjectStart(lex_.Cur())) ReadChild(depth + 1);
    ExpectEnd();
  }

  void ReadChild(int depth) {
    // Taken before the header is consumed, so errors in creating or naming the component point to
    // its first line.
    int line = Line();
    if (depth > kMaxNesting) Fail("Form nesting too deep", line);
    std::string name, className;
    ReadHeader(name, className);
    // A component that was there before the read is filled in place, once;
    // any other clash of names is refused by SetName.
    TComponent* c = root_->FindComponent(name);
    if (c &&
        (!SameText(FormClassName(c), className) || std::find(loading_.begin(), loading_.end(), c) != loading_.end()))
      c = nullptr;
    if (!c) {
      // The owner is the root at any depth of nesting, so FindComponent on the root can find each
      // component by name.
      c = AtLine(line, [&] { return CreateComponent(className, root_); });
      // Recorded before SetName, so that a refused name still leaves the component for Abandon to
      // free.
      created_.push_back(c);
      AtLine(line, [&] { c->SetName(name); });
    }
    Mark(c);
    ReadBody(c, depth);
  }

  void ReadProperty(TPersistent* obj, int depth) {
    int line = Line();
    std::vector<std::string> path{ExpectIdent()};
    while (IsSymbol(lex_.Cur(), '.')) {
      lex_.Next();
      path.push_back(ExpectIdent());
    }
    ExpectSymbol('=');
    TPersistent* target = obj;
    const TPropInfo* prop = nullptr;
    // Each part but the last must lead to a sub-object: for "Font.Color" the first pass moves
    // target to the Font object and the second finds Color on it. The loop ends with target and
    // prop describing the property to set.
    for (size_t i = 0; i < path.size(); ++i) {
      const TClassInfo* info = ClassInfoOf(target);
      prop = info ? info->FindProperty(path[i]) : nullptr;
      if (!prop) Fail(Format("Property %s does not exist", path[i].c_str()), line);
      if (i + 1 == path.size()) break;
      // Accepts the "Lines.Strings" spelling that the writer uses. The suffix is not a property of
      // its own, so prop stays at the list itself.
      if (prop->Kind == TPropKind::Strings && i + 2 == path.size() && SameText(path[i + 1], "Strings")) break;
      if (prop->Kind != TPropKind::Persistent) Fail("Invalid property path", line);
      target = AtLine(line, [&] { return prop->GetObject(target); });
      // A getter may return no object, and then there is nothing to set the value on.
      if (!target) Fail("Invalid property path", line);
    }
    ReadValue(target, *prop, line, depth);
  }

  void ReadValue(TPersistent* obj, const TPropInfo& prop, int line, int depth) {
    // A reference to the lexer's current token, not a copy: after lex_.Next() it shows the
    // following token, so the cases below test it before they move on.
    const Token& t = lex_.Cur();
    switch (prop.Kind) {
      case TPropKind::Integer: {
        int64_t v = ReadInteger(line);
        // Refused rather than truncated: $FFFFFFFF reads as 4294967295 and fails here, while
        // -$80000000 is exactly the lowest value and passes.
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
          Fail(SInvalidPropertyValue, line);
        AtLine(line, [&] { prop.SetOrd(obj, v); });
        return;
      }
      case TPropKind::Int64: {
        // Needs no range test of its own, since ReadInteger already limits the value to 64 signed
        // bits.
        int64_t v = ReadInteger(line);
        AtLine(line, [&] { prop.SetOrd(obj, v); });
        return;
      }
      case TPropKind::Boolean: {
        int64_t v = IsKeyword(t, "True") ? 1 : IsKeyword(t, "False") ? 0 : -1;
        if (v < 0) Fail(SInvalidPropertyValue, line);
        lex_.Next();
        AtLine(line, [&] { prop.SetOrd(obj, v); });
        return;
      }
      case TPropKind::Enumeration: {
        int v = t.type == Tok::Ident ? prop.Enum->OrdinalOf(t.text) : -1;
        if (v < 0) Fail(SInvalidPropertyValue, line);
        lex_.Next();
        AtLine(line, [&] { prop.SetOrd(obj, v); });
        return;
      }
      case TPropKind::Set: {
        uint64_t bits = ReadSet(*prop.Enum, line);
        AtLine(line, [&] { prop.SetOrd(obj, static_cast<int64_t>(bits)); });
        return;
      }
      case TPropKind::Float: {
        double v = ReadFloat(line);
        AtLine(line, [&] { prop.SetFloat(obj, v); });
        return;
      }
      case TPropKind::String: {
        std::string v = ReadString(line);
        AtLine(line, [&] { prop.SetString(obj, v); });
        return;
      }
      case TPropKind::Strings: {
        if (!IsSymbol(t, '(')) Fail(SInvalidPropertyValue, line);
        lex_.Next();
        // Strings without a '+' between them are separate lines. If the ')' is missing, ReadString
        // fails on the first token that is not a string, so the loop ends at the end of the text
        // too.
        std::vector<std::string> lines;
        while (!IsSymbol(lex_.Cur(), ')')) lines.push_back(ReadString(line));
        lex_.Next();
        AtLine(line, [&] { prop.SetStrings(obj, lines); });
        return;
      }
      case TPropKind::Component: {
        if (t.type != Tok::Ident) Fail(SInvalidPropertyValue, line);
        std::string name = ExpectIdent();
        while (IsSymbol(lex_.Cur(), '.')) {
          lex_.Next();
          name += "." + ExpectIdent();
        }
        // "nil" needs no lookup and is set at once. Other names are queued, because the component
        // may stand further down in the form.
        if (SameText(name, "nil")) AtLine(line, [&] { prop.SetComponent(obj, nullptr); });
        else fixups_.push_back({obj, &prop, std::move(name), line});
        return;
      }
      case TPropKind::Collection: ReadCollection(obj, prop, line, depth); return;
      case TPropKind::Persistent: Fail(SInvalidPropertyValue, line);
    }
  }

  int64_t ReadInteger(int line) {
    bool negative = IsSymbol(lex_.Cur(), '-');
    if (negative) lex_.Next();
    if (lex_.Cur().type != Tok::Integer) Fail(SInvalidPropertyValue, line);
    uint64_t m = lex_.Cur().magnitude;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // A negative number may be one larger in magnitude, since the lowest int64 has no positive
    // counterpart.
    if (m > kMax + (negative ? 1 : 0)) Fail(SInvalidPropertyValue, line);
    lex_.Next();
    if (!negative) return static_cast<int64_t>(m);
    // The lowest value is returned directly: casting its magnitude to int64 and negating it would
    // leave the range.
    return m == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
  }

  // Whole numbers are accepted too, because the writer puts 1.0 out as "1", which the lexer
  // returns as an integer.
  double ReadFloat(int line) {
    bool negative = IsSymbol(lex_.Cur(), '-');
    if (negative) lex_.Next();
    const Token& t = lex_.Cur();
    double v;
    if (t.type == Tok::Float) v = t.number;
    else if (t.type == Tok::Integer) v = static_cast<double>(t.magnitude);
    else Fail(SInvalidPropertyValue, line);
    lex_.Next();
    return negative ? -v : v;
  }

  // One or more string tokens joined by '+'.
  std::string ReadString(int line) {
    if (lex_.Cur().type != Tok::String) Fail(SInvalidPropertyValue, line);
    std::string s = lex_.Cur().text;
    lex_.Next();
    while (IsSymbol(lex_.Cur(), '+')) {
      lex_.Next();
      if (lex_.Cur().type != Tok::String) Fail("String expected", Line());
      s += lex_.Cur().text;
      lex_.Next();
    }
    return s;
  }

  uint64_t ReadSet(const EnumTypeInfo& info, int line) {
    if (!IsSymbol(lex_.Cur(), '[')) Fail(SInvalidPropertyValue, line);
    lex_.Next();
    uint64_t bits = 0;
    // The empty set "[]" skips the loop. Inside it a comma must be followed by another member, so
    // "[a,]" fails.
    if (!IsSymbol(lex_.Cur(), ']')) {
      while (true) {
        const Token& t = lex_.Cur();
        int ord = t.type == Tok::Ident ? info.OrdinalOf(t.text) : -1;
        // Ordinals above 63 have no bit in the mask, and shifting by them would be undefined.
        // Members with ordinals 0 and 2 give 1 + 4 = 5.
        if (ord < 0 || ord > 63) Fail(SInvalidPropertyValue, line);
        bits |= uint64_t{1} << ord;
        lex_.Next();
        if (!IsSymbol(lex_.Cur(), ',')) break;
        lex_.Next();
      }
    }
    ExpectSymbol(']');
    return bits;
  }

  void ReadCollection(TPersistent* obj, const TPropInfo& prop, int line, int depth) {
    // A collection adds a level just as a nested object does, so both count toward the same limit.
    if (depth + 1 > kMaxNesting) Fail("Form nesting too deep", line);
    auto* coll = dynamic_cast<TCollection*>(AtLine(line, [&] { return prop.GetObject(obj); }));
    if (!coll || !IsSymbol(lex_.Cur(), '<')) Fail(SInvalidPropertyValue, line);
    // Read each collection once: clearing it again would free items that
    // pending references point into.
    if (std::find(collections_.begin(), collections_.end(), coll) != collections_.end())
      Fail(SInvalidPropertyValue, line);
    collections_.push_back(coll);
    lex_.Next();
    coll->BeginUpdate();
    try {
      // The text replaces whatever items the collection held; it is not merged with them.
      AtLine(line, [&] { coll->Clear(); });
      while (!IsSymbol(lex_.Cur(), '>')) {
        if (!IsKeyword(lex_.Cur(), "item")) Fail("'item' expected", Line());
        // Errors in adding the item point to its own line, not to that of the collection.
        int itemLine = Line();
        lex_.Next();
        TCollectionItem* item = AtLine(itemLine, [&] { return coll->Add(); });
        while (!IsKeyword(lex_.Cur(), "end")) {
          if (lex_.Cur().type == Tok::End) Fail("'end' expected", Line());
          // Items hold properties only, and these may be collections again, which is why the depth
          // is passed on.
          ReadProperty(item, depth + 1);
        }
        lex_.Next();
      }
      lex_.Next();
    } catch (...) {
      // The update opened above must be closed on failure as well. The normal close comes after
      // the try, so it cannot run twice.
      coll->EndUpdate();
      throw;
    }
    AtLine(line, [&] { coll->EndUpdate(); });
  }

  TComponent* Resolve(const std::string& name) const {
    auto dot = name.find('.');
    // The root is compared separately, because the lookup on it covers the components it owns, not
    // itself.
    if (dot == std::string::npos) return SameText(root_->Name(), name) ? root_ : root_->FindComponent(name);
    // "Root.Child" names a component of this form through its root.
    if (!SameText(std::string_view(name).substr(0, dot), root_->Name())) return nullptr;
    return root_->FindComponent(std::string_view(name).substr(dot + 1));
  }

  void ResolveFixups() {
    if (fixups_.empty()) return;
    // Set on the root only, while references are assigned. If one fails, the ExcludeState below is
    // skipped and Abandon clears the state through ClearStates.
    root_->IncludeState(csFixups);
    for (const Fixup& f : fixups_) {
      TComponent* target = Resolve(f.name);
      if (!target) Fail(Format("Unresolved reference: %s", f.name.c_str()), f.line);
      // The type can be tested only now, as the target was just a name when the property was read.
      if (!f.prop->AcceptsComponent(target)) Fail(SInvalidPropertyValue, f.line);
      AtLine(f.line, [&] { f.prop->SetComponent(f.object, target); });
    }
    root_->ExcludeState(csFixups);
  }

  static void ClearStates(TComponent* c, bool loadingToo) {
    c->ExcludeState(csReading);
    c->ExcludeState(csFixups);
    if (loadingToo) c->ExcludeState(csLoading);
  }

  // After a failure: the components made here go, the others stop loading.
  void Abandon() {
    // Components created by this read are skipped, since they are deleted below; those that were
    // there before must not stay in a loading state.
    for (TComponent* c : loading_)
      if (std::find(created_.begin(), created_.end(), c) == created_.end()) ClearStates(c, true);
    ClearStates(root_, true);
    loading_.clear();
    fixups_.clear();
    // Deleted newest first. The root is not among them: LoadForm leaves it to its caller, and
    // ReadForm frees it through its unique_ptr.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) delete *it;
    created_.clear();
  }

  void Finish() {
    // All components leave the reading state before the first Loaded runs, so none meets another
    // that is still being read. csLoading is left on for the calls.
    for (TComponent* c : loading_) ClearStates(c, false);
    ClearStates(root_, false);
    try {
      // In the order the components were read, with the root last.
      for (TComponent* c : loading_) c->Loaded();
      root_->Loaded();
    } catch (...) {
      // An error can leave some components without their Loaded call, so the loading state is
      // taken off all of them here.
      for (TComponent* c : loading_) ClearStates(c, true);
      ClearStates(root_, true);
      throw;
    }
  }

  Lexer lex_;
  TComponent* root_ = nullptr;
  std::vector<TComponent*> created_;  // made by this read, freed if it fails
  std::vector<TComponent*> loading_;  // every component read except the root, in order
  std::vector<Fixup> fixups_;
  // The collections already read in this form, kept so that a second mention is refused.
  std::vector<TCollection*> collections_;
};

void LoadForm(TComponent* Root, std::string_view Text) {
  if (!Root) throw EReadError("No root component to read the form into");
  TFormReader reader(Text);
  // Taken before ReadHeader moves on, so a refused root name is reported at the header's line.
  int line = reader.Line();
  std::string name, className;
  reader.ReadHeader(name, className);
  reader.ReadRoot(Root, name, line);
}

std::unique_ptr<TComponent> ReadForm(std::string_view Text) {
  TFormReader reader(Text);
  int line = reader.Line();
  std::string name, className;
  reader.ReadHeader(name, className);
  // Held by the unique_ptr from the start. When a read fails, Abandon has already deleted the
  // created children by the time the root is destroyed.
  std::unique_ptr<TComponent> root(AtLine(line, [&] { return CreateComponent(className, nullptr); }));
  reader.ReadRoot(root.get(), name, line);
  return root;
}

// --- writing ---

std::string FormQuotedString(std::string_view s) {
  if (s.empty()) return "''";
  std::string out;
  bool quoted = false;
  // Control bytes become #nn codes outside the quotes and a quote is doubled: It's, LF, 5 is
  // written 'It''s'#10'5'. The quote reopened after a code also keeps a following digit from being
  // read as part of it.
  for (char ch : s) {
    // The cast keeps bytes from 0x80 up from looking negative, and so like control characters,
    // where char is signed.
    if (static_cast<unsigned char>(ch) < 32) {
      if (quoted) out += '\'';
      quoted = false;
      out += '#' + std::to_string(static_cast<unsigned char>(ch));
    } else {
      if (!quoted) out += '\'';
      quoted = true;
      out += ch;
      if (ch == '\'') out += '\'';
    }
  }
  if (quoted) out += '\'';
  return out;
}

namespace {
std::string FloatText(double v) {
  // Infinities and NaN have no spelling that the lexer would read as a number.
  if (!std::isfinite(v)) throw EWriteError(SInvalidPropertyValue);
  char buf[64];
  // Gives the shortest text that identifies the value and ignores the locale, so the decimal point
  // is always '.'. It may write "1e+20", a form the lexer accepts.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

class TFormWriter {
public:
  std::string Write(TComponent* root) {
    root_ = root;
    // The list is fixed before writing, so the same components lose csWriting afterwards, whether
    // or not an error occurs.
    std::vector<TComponent*> all{root};
    for (int i = 0; i < root->ComponentCount(); ++i) all.push_back(root->Components(i));
    for (TComponent* c : all) c->IncludeState(csWriting);
    try {
      WriteObject(root, 0);
    } catch (...) {
      for (TComponent* c : all) c->ExcludeState(csWriting);
      throw;
    }
    for (TComponent* c : all) c->ExcludeState(csWriting);
    // A member is not moved by a plain return, so the move is explicit. It leaves out_ without its
    // text, and SaveForm uses a new writer for each form.
    return std::move(out_);
  }

private:
  void Line(int indent, const std::string& text) {
    out_.append(static_cast<size_t>(indent), ' ');
    out_ += text;
    out_ += '\n';
  }

  void WriteObject(TComponent* c, int indent) {
    std::string className = FormClassName(c);
    Line(indent, "object " + (c->Name().empty() ? className : c->Name() + ": " + className));
    WriteProps(c, "", indent + 2, 1);
    // Only the root lists its components, so the file has a single level of nested objects, even
    // if they were read from deeper nesting.
    if (c == root_)
      for (int i = 0; i < c->ComponentCount(); ++i) WriteObject(c->Components(i), indent + 2);
    Line(indent, "end");
  }

  // The name a reference is written with, "" when the form cannot hold it.
  std::string RefName(TComponent* target) const {
    // Only the root and components it owns can be named. For others the caller leaves the property
    // out, since reading such a name would fail as unresolved.
    if (target == root_ || (target->Owner() == root_)) return target->Name();
    return {};
  }

  void WriteProps(TPersistent* obj, const std::string& prefix, int indent, int depth) {
    // Also stops a sub-object that leads back to itself from recursing without end.
    if (depth > kMaxNesting) throw EWriteError("Form nesting too deep");
    const TClassInfo* info = ClassInfoOf(obj);
    if (!info) return;
    for (const TPropInfo* p : info->Properties()) {
      if (!p->IsStored(obj)) continue;
      std::string name = prefix + p->Name;
      // Sub-objects get no block of their own: their properties are written as dotted names, with
      // the prefix growing from "" to "Font." and so on. This comes before the default test
      // because each inner property makes its own.
      if (p->Kind == TPropKind::Persistent) {
        if (TPersistent* sub = p->GetObject(obj)) WriteProps(sub, name + ".", indent, depth + 1);
        continue;
      }
      if (p->IsDefault(obj)) continue;
      switch (p->Kind) {
        case TPropKind::Integer:
        case TPropKind::Int64: Line(indent, name + " = " + std::to_string(p->GetOrd(obj))); break;
        case TPropKind::Boolean: Line(indent, name + (p->GetOrd(obj) ? " = True" : " = False")); break;
        case TPropKind::Enumeration: {
          std::string member = p->Enum->NameOf(p->GetOrd(obj));
          // A value without a member name could not be read back, so the write fails and names the
          // property.
          if (member.empty()) throw EWriteError(Format("%s: %s", SInvalidPropertyValue, name.c_str()));
          Line(indent, name + " = " + member);
          break;
        }
        case TPropKind::Set:
          Line(indent, name + " = " + SetToText(*p->Enum, static_cast<uint64_t>(p->GetOrd(obj))));
          break;
        case TPropKind::Float: Line(indent, name + " = " + FloatText(p->GetFloat(obj))); break;
        case TPropKind::String: Line(indent, name + " = " + FormQuotedString(p->GetString(obj))); break;
        case TPropKind::Component: {
          std::string ref = RefName(p->GetComponent(obj));
          if (!ref.empty()) Line(indent, name + " = " + ref);
          break;
        }
        case TPropKind::Strings: {
          std::vector<std::string> lines = p->GetStrings(obj);
          Line(indent, name + ".Strings = (");
          for (size_t i = 0; i < lines.size(); ++i)
            Line(indent + 2, FormQuotedString(lines[i]) + (i + 1 == lines.size() ? ")" : ""));
          break;
        }
        case TPropKind::Collection: {
          auto* coll = dynamic_cast<TCollection*>(p->GetObject(obj));
          Line(indent, name + " = <");
          for (int i = 0; i < coll->Count(); ++i) {
            Line(indent + 2, "item");
            // The prefix starts empty again, because names inside an item are relative to that
            // item.
            WriteProps(coll->Items(i), "", indent + 4, depth + 1);
            Line(indent + 2, i + 1 == coll->Count() ? "end>" : "end");
          }
          break;
        }
        case TPropKind::Persistent: break;
      }
    }
  }

  TComponent* root_ = nullptr;
  std::string out_;
};

std::string SaveForm(TComponent* Root) {
  if (!Root) throw EWriteError("No root component to write");
  return TFormWriter().Write(Root);
}

}  // namespace kv
