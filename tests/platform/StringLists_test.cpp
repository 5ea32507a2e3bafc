/*
 * Pins down how a string list edits, searches, sorts, converts and stores its lines. Most tests
 * fill a list from single lines or one delimited string, act on it, and compare a copy of the
 * lines with a literal, so each step builds on the state left by the one before. An unsorted list
 * keeps the order it is given, while a sorted one picks the place of a new line itself and refuses
 * positional edits. Attached objects are followed through a counter that their destructors raise.
 */
#include "platform/classes/StringLists.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;

namespace {

std::vector<std::string> Lines(const TStrings& list) {
  std::vector<std::string> r;
  for (int32_t i = 0; i < list.Count(); ++i) r.push_back(list[i]);
  return r;
}

using V = std::vector<std::string>;

// Counts its own destruction so that ownership can be observed.
class Tracked : public TObject {
public:
  // The counter is held by reference, so it must outlive the object; tests declare it before the
  // list or object that uses it.
  explicit Tracked(int& deaths) : deaths_(deaths) {}
  ~Tracked() override { ++deaths_; }

private:
  int& deaths_;
};

// Passes only if fn throws EStringListError with exactly this message. A normal return is recorded
// as a failure, and another exception type is not caught here.
void ExpectMessage(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no EStringListError";
  } catch (const EStringListError& e) { EXPECT_EQ(e.Message(), message); }
}

}  // namespace

TEST(StringList, EditingAndIndexErrors) {
  TStringList l;
  EXPECT_EQ(l.Add("one"), 0);
  EXPECT_EQ(l.Add("two"), 1);
  l.Insert(0, "zero");
  // Inserting at an index equal to Count appends. With three lines left further down, index 3
  // would still be accepted, so the error case there uses 4.
  l.Insert(3, "three");
  EXPECT_EQ(Lines(l), (V{"zero", "one", "two", "three"}));
  l.Put(1, "ONE");
  l.Exchange(0, 3);
  EXPECT_EQ(Lines(l), (V{"three", "ONE", "two", "zero"}));
  // The target index counts in the finished list: "three" leaves slot 0, the others slide down,
  // and it lands at index 2.
  l.Move(0, 2);
  EXPECT_EQ(Lines(l), (V{"ONE", "two", "three", "zero"}));
  l.Move(3, 0);
  EXPECT_EQ(Lines(l), (V{"zero", "ONE", "two", "three"}));
  l.Delete(1);
  EXPECT_EQ(Lines(l), (V{"zero", "two", "three"}));

  ExpectMessage([&] { l.Get(3); }, "List index out of bounds (3)");
  ExpectMessage([&] { l.Get(-1); }, "List index out of bounds (-1)");
  ExpectMessage([&] { l.Delete(5); }, "List index out of bounds (5)");
  ExpectMessage([&] { l.Insert(4, "x"); }, "List index out of bounds (4)");
  ExpectMessage([&] { l.Exchange(0, 9); }, "List index out of bounds (9)");
  ExpectMessage([&] { l.Move(0, 3); }, "List index out of bounds (3)");
  ExpectMessage([&] { l.PutObject(3, nullptr); }, "List index out of bounds (3)");
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
}

TEST(StringList, IndexOfIgnoresAsciiCaseUnlessCaseSensitive) {
  TStringList l;
  l.SetCommaText("Alpha,beta,GAMMA");
  EXPECT_EQ(l.IndexOf("ALPHA"), 0);
  EXPECT_EQ(l.IndexOf("gamma"), 2);
  EXPECT_EQ(l.IndexOf("delta"), -1);
  l.SetCaseSensitive(true);
  EXPECT_EQ(l.IndexOf("ALPHA"), -1);
  EXPECT_EQ(l.IndexOf("Alpha"), 0);
  TStringList k;
  // These two bytes differ by 0x20, the same gap as between 'a' and 'A', so folding by that bit
  // alone would wrongly match them.
  k.Add("\xE0");
  EXPECT_EQ(k.IndexOf("\xC0"), -1);  // only ASCII letters fold
}

TEST(StringList, TextJoinsWithCrLfAndSplitsOnAnyBreak) {
  TStringList l;
  l.Add("a");
  l.Add("");
  l.Add("b c");
  // Every line gets a terminator, the last one too, and an empty line becomes a bare CR LF.
  EXPECT_EQ(l.Text(), "a\r\n\r\nb c\r\n");

  struct Case {
    const char* text;
    V lines;
  };
  // CR LF counts as one break, but LF followed by CR counts as two and leaves an empty line
  // between. A break at the very end closes the last line without starting another.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\rc", {"a", "b", "c"}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    l.SetText(c.text);
    EXPECT_EQ(Lines(l), c.lines);
  }
}

TEST(StringList, CommaTextWritesThePlatformQuoting) {
  struct Case {
    V items;
    const char* text;
  };
  // Items holding a space, tab, comma or double quote are quoted, with inner quotes doubled. An
  // empty item is written as a quoted pair, which keeps a list of one empty line distinct from an
  // empty list. High bytes and apostrophes need no quoting.
  const Case cases[] = {
      {{"a", "b c", "\"q\"", ""}, "a,\"b c\",\"\"\"q\"\"\",\"\""},
      {{}, ""},
      {{""}, "\"\""},
      {{"x,y", "tab\there", "plain"}, "\"x,y\",\"tab\there\",plain"},
      {{"\xB7\xCE\xB1\xD7", "it's"}, "\xB7\xCE\xB1\xD7,it's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList l;
    for (const auto& s : c.items) l.Add(s);
    EXPECT_EQ(l.CommaText(), c.text);
    TStringList back;
    back.SetCommaText(l.CommaText());
    EXPECT_EQ(Lines(back), c.items);
  }
}

TEST(StringList, CommaTextParsing) {
  struct Case {
    const char* text;
    V items;
  };
  // Outside quotes, blanks separate items as a comma does, but blanks around a comma add nothing.
  // Two commas in a row, or one at the end, yield an empty item. A closing quote ends its item
  // even with no separator after it, and an unclosed quote runs to the end of the text.
  const Case cases[] = {
      {"a, \"b c\" d", {"a", "b c", "d"}},
      {"  a  b ,c  ", {"a", "b", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"\"\"", {""}},
      {"\"open", {"open"}},
      {"\"x\"y", {"x", "y"}},
      {"", {}},
      {"   ", {}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList l;
    l.SetCommaText(c.text);
    EXPECT_EQ(Lines(l), c.items);
  }
  // Parsing ends at a NUL byte instead of looping on it.
  TStringList l;
  // The explicit length of 7 keeps the NUL and the bytes after it in the string; without it the
  // constructor would stop at the NUL.
  l.SetCommaText(std::string("a,b\0c,d", 7));
  EXPECT_EQ(Lines(l), (V{"a", "b"}));
}

TEST(StringList, DelimitedTextUsesDelimiterAndQuoteChar) {
  TStringList l;
  l.SetDelimiter(';');
  l.SetQuoteChar('\'');
  l.Add("a;b");
  l.Add("c,d");
  l.Add("it's");
  // Quoting follows the configured characters: "c,d" stays bare because the comma is now ordinary,
  // while the apostrophe is doubled as the active quote.
  EXPECT_EQ(l.DelimitedText(), "'a;b';c,d;'it''s'");
  l.SetDelimitedText("x;'y;z' 'w''s';");
  EXPECT_EQ(Lines(l), (V{"x", "y;z", "w's", ""}));
  // CommaText ignores those settings and uses comma and double quote, so y;z and w's come out
  // bare.
  EXPECT_EQ(l.CommaText(), "x,y;z,w's,\"\"");
}

TEST(StringList, NamesAndValues) {
  TStringList l;
  // The first separator splits a line, so Path=a=b has the value a=b. A line without one, such as
  // flag, has an empty name and cannot be found by name.
  l.SetText("Host=db1\r\nPort=5432\r\nflag\r\nEmpty=\r\nPath=a=b\r\n");
  EXPECT_EQ(l.Names(0), "Host");
  EXPECT_EQ(l.Names(2), "");
  EXPECT_EQ(l.ValueFromIndex(2), "");
  EXPECT_EQ(l.Values("host"), "db1");
  EXPECT_EQ(l.Values("PATH"), "a=b");
  EXPECT_EQ(l.Values("Empty"), "");
  EXPECT_EQ(l.Values("missing"), "");
  EXPECT_EQ(l.IndexOfName("port"), 1);
  EXPECT_EQ(l.IndexOfName("flag"), -1);

  // The match ignores case, but the whole line is rewritten with the name as passed, so Port
  // becomes PORT.
  l.SetValue("PORT", "6000");
  EXPECT_EQ(l[1], "PORT=6000");
  l.SetValue("User", "kim");
  EXPECT_EQ(l[l.Count() - 1], "User=kim");
  // An empty value deletes the line, and for an unknown name it adds nothing. The line Empty= can
  // therefore come from loaded text but not from this call.
  l.SetValue("Host", "");
  EXPECT_EQ(l.IndexOfName("Host"), -1);
  l.SetValue("nothing", "");
  EXPECT_EQ(Lines(l), (V{"PORT=6000", "flag", "Empty=", "Path=a=b", "User=kim"}));
  l.SetValueFromIndex(3, "c");
  EXPECT_EQ(l[3], "Path=c");
  l.SetValueFromIndex(3, "");
  EXPECT_EQ(l.IndexOfName("Path"), -1);

  l.SetNameValueSeparator(':');
  l.SetText("a:1\r\nb:2\r\n");
  EXPECT_EQ(l.Values("B"), "2");
}

TEST(StringList, SortedListsAndDuplicates) {
  TStringList l;
  l.SetCommaText("pear,Apple,fig,apple");
  l.SetDuplicates(dupAccept);
  l.SetSorted(true);
  EXPECT_EQ(Lines(l), (V{"Apple", "apple", "fig", "pear"}));  // stable, case folded

  int32_t index = -1;
  EXPECT_TRUE(l.Find("APPLE", index));
  EXPECT_EQ(index, 0);  // first of the equal lines
  EXPECT_FALSE(l.Find("grape", index));
  // On a miss, index receives the place where the line would go: "grape" belongs after "fig" at 2,
  // hence 3.
  EXPECT_EQ(index, 3);
  EXPECT_EQ(l.IndexOf("PEAR"), 3);
  EXPECT_EQ(l.IndexOf("kiwi"), -1);

  EXPECT_EQ(l.Add("banana"), 2);
  // A duplicate goes in front of its equals: "fig" was at 3, so "FIG" takes 3 and pushes it to 4.
  EXPECT_EQ(l.Add("FIG"), 3);
  EXPECT_EQ(Lines(l), (V{"Apple", "apple", "banana", "FIG", "fig", "pear"}));

  l.SetDuplicates(dupIgnore);
  // Nothing is added here; the result is the index of the first equal line, "FIG".
  EXPECT_EQ(l.Add("fig"), 3);
  EXPECT_EQ(l.Count(), 6);

  l.SetDuplicates(dupError);
  ExpectMessage([&] { l.Add("Banana"); }, "String list does not allow duplicates");
  EXPECT_EQ(l.Count(), 6);

  ExpectMessage([&] { l.Insert(0, "z"); }, "Operation not allowed on sorted list");
  ExpectMessage([&] { l.Put(0, "z"); }, "Operation not allowed on sorted list");
  ExpectMessage([&] { l.Move(0, 1); }, "Operation not allowed on sorted list");

  // Case-sensitive order is byte order; switching re-sorts.
  l.SetCaseSensitive(true);
  EXPECT_EQ(Lines(l), (V{"Apple", "FIG", "apple", "banana", "fig", "pear"}));
  EXPECT_EQ(l.IndexOf("fig"), 4);
  EXPECT_EQ(l.IndexOf("Fig"), -1);
}

TEST(StringList, BinarySearchAgreesWithLinearSearch) {
  TStringList sorted;
  sorted.SetSorted(true);
  TStringList plain;
  for (int i = 0; i < 500; ++i) {
    // 7919 shares no factor with 1000, so the 500 numbers are all different (0, 919, 838, ...).
    // The strict ordering check at the end relies on that.
    std::string s = "k" + std::to_string((i * 7919) % 1000);
    sorted.Add(s);
    plain.Add(s);
  }
  for (int i = 0; i < 1000; ++i) {
    std::string s = "K" + std::to_string(i);
    bool inPlain = plain.IndexOf(s) >= 0;
    int32_t at = sorted.IndexOf(s);
    ASSERT_EQ(at >= 0, inPlain) << s;
    if (at >= 0) { ASSERT_TRUE(SameText(sorted[at], s)); }
  }
  for (int32_t i = 1; i < sorted.Count(); ++i) ASSERT_LT(CompareText(sorted[i - 1], sorted[i]), 0);
}

TEST(StringList, CustomSortAndSort) {
  TStringList l;
  l.SetCommaText("10,9,100,1");
  // The comparer gets the list and two indexes, not the strings. Subtracting is fine for these
  // small numbers, but could overflow for values far apart.
  l.CustomSort([](TStringList& list, int32_t a, int32_t b) { return StrToInt(list[a]) - StrToInt(list[b]); });
  EXPECT_EQ(l.CommaText(), "1,9,10,100");
  // Sort compares text, so "100" comes before "9". It orders the lines once and leaves the list
  // unsorted in mode, so positional edits stay allowed.
  l.Sort();
  EXPECT_EQ(l.CommaText(), "1,10,100,9");
  EXPECT_FALSE(l.Sorted());
  // A comparer that is not an order must not break the list.
  l.CustomSort([](TStringList&, int32_t, int32_t) { return -1; });
  EXPECT_EQ(l.Count(), 4);
}

TEST(StringList, ObjectsFollowTheirLinesAndOwnershipFreesThem) {
  int deaths = 0;
  {
    TStringList l(true);
    auto* a = new Tracked(deaths);
    auto* b = new Tracked(deaths);
    auto* c = new Tracked(deaths);
    l.AddObject("a", a);
    l.AddObject("b", b);
    l.AddObject("c", c);
    // A line added without an object holds null, which is why searching for nullptr finds index 3.
    l.Add("none");
    EXPECT_EQ(l.Objects(1), b);
    EXPECT_EQ(l.IndexOfObject(c), 2);
    EXPECT_EQ(l.IndexOfObject(nullptr), 3);
    l.Exchange(0, 2);
    EXPECT_EQ(l.Objects(0), c);
    l.Move(0, 3);  // a move keeps the object alive
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(l.Objects(3), c);
    // After the exchange and move the order is b, a, none, c. Deleting b frees one object, and
    // Clear then frees a and c, making three.
    l.Delete(l.IndexOfObject(b));
    EXPECT_EQ(deaths, 1);
    l.Clear();
    EXPECT_EQ(deaths, 3);
    l.AddObject("d", new Tracked(deaths));
  }
  EXPECT_EQ(deaths, 4);  // the destructor frees the rest

  deaths = 0;
  // This object lives on the stack, so a list that deleted it would be freeing memory it never
  // allocated.
  Tracked kept(deaths);
  {
    TStringList l;  // not owning
    l.AddObject("k", &kept);
    l.Delete(0);
    l.AddObject("k", &kept);
  }
  EXPECT_EQ(deaths, 0);
}

TEST(StringList, AssignAddStringsAndEquals) {
  int deaths = 0;
  Tracked obj(deaths);
  TStringList src;
  src.AddObject("x", &obj);
  src.Add("y");
  TStringList dst;
  dst.Add("old");
  dst.Assign(src);
  EXPECT_EQ(Lines(dst), (V{"x", "y"}));
  EXPECT_EQ(dst.Objects(0), &obj);
  EXPECT_TRUE(dst.Equals(src));
  // Self-assignment must not clear the list before copying, or both lines would be lost.
  dst.Assign(dst);
  EXPECT_EQ(dst.Count(), 2);
  dst.AddStrings(src);
  EXPECT_EQ(Lines(dst), (V{"x", "y", "x", "y"}));
  EXPECT_FALSE(dst.Equals(src));
  TStringList upper;
  upper.SetCommaText("X,Y");
  EXPECT_FALSE(upper.Equals(src));  // Equals compares bytes
}

TEST(StringList, UpdateCountBatchesChangeEvents) {
  TStringList l;
  std::vector<std::string> events;
  l.OnChanging = [&](TObject* sender) {
    EXPECT_EQ(sender, &l);
    events.push_back("changing");
  };
  l.OnChange = [&](TObject*) { events.push_back("change"); };
  l.Add("a");
  EXPECT_EQ(events, (V{"changing", "change"}));
  events.clear();

  // Calls nest: the outermost BeginUpdate raises the changing event, and only the EndUpdate that
  // brings the count back to 0 raises the change event.
  l.BeginUpdate();
  l.BeginUpdate();
  EXPECT_EQ(l.UpdateCount(), 2);
  l.Add("b");
  l.Delete(0);
  l.EndUpdate();
  EXPECT_EQ(events, (V{"changing"}));
  l.EndUpdate();
  EXPECT_EQ(events, (V{"changing", "change"}));
  events.clear();

  l.SetCommaText("p,q,r");  // one notification for the whole reload
  EXPECT_EQ(events, (V{"changing", "change"}));
  EXPECT_EQ(l.UpdateCount(), 0);
}

TEST(StringList, StreamsAndFilesUseTheTextForm) {
  TStringList l;
  l.SetCommaText("\xB7\xCE\xB1\xD7,\"b c\"");
  TMemoryStream s;
  // The leading byte shows that saving writes at the current position instead of rewinding.
  // Loading also starts there, hence the move to 1 before reading back.
  s.WriteUInt8('#');
  l.SaveToStream(s);
  EXPECT_EQ(kvtest::ToHex(kvtest::StreamBytes(s)), "23 B7 CE B1 D7 0D 0A 62 20 63 0D 0A");
  s.SetPosition(1);
  TStringList back;
  back.LoadFromStream(s);
  EXPECT_TRUE(back.Equals(l));

  kvtest::TempDir dir;
  l.SaveToFile(dir.File("list.txt"));
  TStringList fromFile;
  fromFile.LoadFromFile(dir.File("list.txt"));
  EXPECT_TRUE(fromFile.Equals(l));
  EXPECT_THROW(fromFile.LoadFromFile(dir.File("missing.txt")), EFOpenError);
}
