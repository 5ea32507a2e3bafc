/*
 * Checks the small helpers of the core library in groups: parsing, time arithmetic, stream and
 * variant shorthands, handles for pointers, lists, module names and the main-thread test. The
 * tests share no state, so their order does not matter. Where a helper has a counterpart, the test
 * writes through one and reads back through the other, with the stream position linking the steps.
 * Refusals are checked by exception type, next to the inputs that are accepted.
 */
#include "core/KvUtils.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <thread>

#include "platform/app/Application.h"
#include "platform/classes/StringLists.h"
#include "platform/rtl/Exceptions.h"

using namespace kv;

TEST(KvUtils, ParseFunction) {
  struct Case {
    std::string text;
    std::string name;
    std::vector<std::string> args;  // {"<untouched>"} when the list is left alone
  };
  const Case cases[] = {
      {"  Sum ( a, b )  ", "Sum", {"a", "b"}},
      {"Max(\"x, y\", z)", "Max", {"x, y", "z"}},  // quoted items keep commas and blanks
      {"f(a b)", "f", {"a", "b"}},                 // a blank ends an item
      {"f(g(1), 2)", "f", {"g(1)", "2"}},          // the last ")" closes the arguments
      {"f()", "f", {}},
      {"  NoBrackets  ", "NoBrackets", {"<untouched>"}},
      {"open(a", "open(a", {"<untouched>"}},
      {"close)", "close)", {"<untouched>"}},
      {"x)(", "x)", {}},  // ")" before "(": no argument text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TStringList args;
    // The marker tells an emptied list from an untouched one: "f()" must remove it and leave
    // nothing, while text without a usable pair of brackets must leave it in place and come back
    // whole as the name.
    args.Add("<untouched>");
    EXPECT_EQ(ParseFunction(c.text, args), c.name);
    std::vector<std::string> got;
    for (int32_t i = 0; i < args.Count(); ++i) got.push_back(args[i]);
    EXPECT_EQ(got, c.args);
  }
}

// An empty text and bare dots pass, while a letter or a trailing blank fails, so a true result
// does not prove a usable address.
TEST(KvUtils, IsIP) {
  EXPECT_TRUE(IsIP("10.0.0.1"));
  EXPECT_TRUE(IsIP(""));
  EXPECT_TRUE(IsIP("..."));
  EXPECT_FALSE(IsIP("10.0.0.a"));
  EXPECT_FALSE(IsIP("host"));
  EXPECT_FALSE(IsIP("10.0.0.1 "));
}

TEST(KvUtils, TimeRoundingAndDifferences) {
  // A TDateTime counts days, so 0.5 is half of 86400 seconds.
  EXPECT_EQ(SecsInt(TDateTime(0.5)), 43200);
  EXPECT_EQ(MinsInt(TDateTime(1.0)), 1440);
  EXPECT_EQ(HoursInt(TDateTime(-2.0)), -48);
  // Halves go to the even neighbour.
  EXPECT_EQ(HoursInt(TDateTime(2.5 / 24)), 2);
  // The pair 2.5 to 2 and 3.5 to 4 pins the rule down: rounding halves up would give 3 for the
  // first, and cutting off would give 3 for the second.
  EXPECT_EQ(HoursInt(TDateTime(3.5 / 24)), 4);
  EXPECT_EQ(SecsInt(TDateTime(0.5 / 86400)), 0);
  // A value no integer can hold, and NaN after it, must raise an error instead of yielding an
  // arbitrary number.
  EXPECT_THROW(SecsInt(TDateTime(1e300)), EIntOverflow);
  EXPECT_THROW(SecsInt(TDateTime(std::nan(""))), EIntOverflow);

  // The times lie half a day apart. The result is first minus second in the chosen unit, so
  // swapping the arguments turns 12 hours into -12.
  TDateTime t1(1.5), t2(1.0);
  EXPECT_DOUBLE_EQ(TimeDiff(t1, t2, teMSec), 43200000.0);
  EXPECT_DOUBLE_EQ(TimeDiff(t1, t2, teSec), 43200.0);
  EXPECT_DOUBLE_EQ(TimeDiff(t1, t2, teMin), 720.0);
  EXPECT_DOUBLE_EQ(TimeDiff(t2, t1, teHour), -12.0);
}

TEST(KvUtils, StreamShorthands) {
  TMemoryStream s;
  SaveSS("abc", s);
  SaveSS("", s);
  SaveIS(-7, s);
  SaveVS(Variant(int32_t(42)), s);
  Str2S("tail", s);
  // The loads below must follow the order of the saves, because each one starts where the one
  // before stopped. "tail" stays unread until S2Str takes the whole stream.
  s.SetPosition(0);
  EXPECT_EQ(LoadSS(s), "abc");
  EXPECT_EQ(LoadSS(s), "");
  EXPECT_EQ(LoadIS(s), -7);
  Variant v;
  LoadVS(v, s);
  EXPECT_EQ(v, Variant(int32_t(42)));
  std::string all = S2Str(s);  // rewinds
  EXPECT_EQ(all.size(), size_t(s.Size()));
  // The length 3 is stored in four bytes, low byte first. The explicit 7 is needed because the
  // literal holds zero bytes, at which a plain C string would end.
  EXPECT_EQ(all.substr(0, 7), std::string("\x03\0\0\0abc", 7));
  EXPECT_EQ(all.substr(all.size() - 4), "tail");
  TMemoryStream empty;
  EXPECT_EQ(S2Str(empty), "");

  // A length prefix beyond the bytes left is an error, not an allocation.
  TMemoryStream bad;
  bad.WriteUInt32(0x7FFFFFFF);
  bad.SetPosition(0);
  EXPECT_THROW(LoadSS(bad), EReadError);
}

TEST(KvUtils, VarbyteStreams) {
  TMemoryStream s;
  s.WriteBuffer("\x01\x02\x03\x04\x05", 5);
  // Starting at 1, three bytes are 2, 3 and 4; the array is indexed from 0 to 2 and the position
  // ends at 4.
  s.SetPosition(1);
  Variant v;
  ReadVarbyteFromStream(s, 3, v);
  ASSERT_TRUE(v.IsByteArray());
  EXPECT_EQ(v.LowBound(), 0);
  EXPECT_EQ(v.HighBound(), 2);
  EXPECT_EQ(v.ArrayData()[0], 2);
  EXPECT_EQ(s.Position(), 4);
  ReadVarbyteFromStream(s, 0, v);
  EXPECT_EQ(v.ElementCount(), 0);
  // More than is left, or negative: refused before anything is allocated.
  EXPECT_THROW(ReadVarbyteFromStream(s, 2, v), EReadError);
  EXPECT_THROW(ReadVarbyteFromStream(s, -1, v), EReadError);
  // At position 4 of 5 one byte is left, so a request for 2 was too many. Neither refusal moved
  // the position.
  EXPECT_EQ(s.Position(), 4);

  TMemoryStream out;
  WriteVarbyteToStream(out, Variant::ByteArray("xyz", 3));
  // Null adds no bytes, so the stream holds just "xyz"; a text variant is refused, not written as
  // bytes.
  WriteVarbyteToStream(out, Variant::Null());
  EXPECT_EQ(S2Str(out), "xyz");
  EXPECT_THROW(WriteVarbyteToStream(out, Variant("text")), EInvalidCast);
}

TEST(KvUtils, VariantShorthands) {
  EXPECT_TRUE(VNull().IsNull());
  Variant a = VArray(3);
  EXPECT_EQ(a.VType(), varArray | varVariant);
  EXPECT_EQ(VLen(a), 3);
  EXPECT_EQ(VLen(VArray(0)), 0);
  // Both bounds count: 9 - 5 + 1 = 5 elements.
  EXPECT_EQ(VLen(VarArrayCreate(5, 9, varInteger)), 5);
  EXPECT_THROW(VLen(Variant(1)), EVariantError);
  EXPECT_EQ(iif(true, Variant(1), Variant("b")), Variant(1));
  EXPECT_EQ(iif(false, Variant(1), Variant("b")), Variant("b"));
  int x, y;
  EXPECT_EQ(iifp(false, &x, &y), &y);

  // Byte arrays through streams and blocks.
  TMemoryStream s;
  V2S(Variant::ByteArray("hello", 5), s);
  // No rewind stands between the two calls, and S2V still returns all five bytes.
  Variant bytes = S2V(s);
  EXPECT_EQ(VLen(bytes), 5);
  char block[8];
  EXPECT_EQ(V2B(bytes, block, sizeof block), 5u);
  EXPECT_EQ(std::string(block, 5), "hello");
  EXPECT_THROW(V2B(bytes, block, 4), EReadError);  // the block is too small
  EXPECT_EQ(VLen(B2V(block, 2)), 2);
}

TEST(KvUtils, ReferencesTravelAsHandles) {
  int local = 0;
  Variant p = P2V(&local);
  // A 32-bit integer cannot hold a 64-bit address, so the variant carries a handle that V2P looks
  // up; an unknown one gives null.
  EXPECT_EQ(p.VType(), varInteger);
  EXPECT_EQ(V2P(p), &local);
  EXPECT_EQ(V2P(P2V(nullptr)), nullptr);
  EXPECT_EQ(V2P(Variant(int32_t(0x7FFFFFF0))), nullptr);  // unknown handle

  // Made with new so that the test can end the object's life before the last lookup.
  auto* obj = new TObject;
  Variant o = o2v(obj);
  EXPECT_EQ(o.VType(), varInteger);
  EXPECT_EQ(v2o(o), obj);
  delete obj;
  EXPECT_EQ(v2o(o), nullptr);  // a freed object's handle is withdrawn
  EXPECT_EQ(v2o(Variant::Null()), nullptr);
}

TEST(KvUtils, Lists) {
  TObject a, b;
  TList src;
  src.Add(&a);
  src.Add(nullptr);
  src.Add(&b);
  TList dest;
  // Filled beforehand to show that CopyList replaces: appending would give four items.
  dest.Add(&b);
  CopyList(src, dest);
  EXPECT_EQ(dest.Items(), src.Items());
  // Copying a list onto itself must not empty the source first.
  CopyList(dest, dest);
  EXPECT_EQ(dest.Count(), 3);

  // The objects live on the stack, so this list must not own them.
  std::unique_ptr<TList> plain = ObjectListOf({&a, &b}, false);
  EXPECT_EQ(dynamic_cast<TObjectList*>(plain.get()), nullptr);
  EXPECT_EQ(plain->Count(), 2);
  EXPECT_EQ(plain->Get(1), &b);
  std::unique_ptr<TList> owning = ObjectListOf({new TObject, new TObject}, true);
  ASSERT_NE(dynamic_cast<TObjectList*>(owning.get()), nullptr);
  EXPECT_TRUE(static_cast<TObjectList*>(owning.get())->OwnsObjects());  // frees both (ASan checks)

  EXPECT_EQ(AssignedCount({&a, nullptr, &b, nullptr}), 2);
  EXPECT_EQ(AssignedCount({}), 0);
  TBufParam r = BufParam(&a, &b, 12, true);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.P1, &a);
  EXPECT_EQ(r.P2, &b);
  EXPECT_EQ(r.Size, 12);
}

TEST(KvUtils, ModuleName) {
  std::string self = ModuleName(nullptr);
  EXPECT_NE(self.find("kv_core_tests"), std::string::npos) << self;
  // The handle of the main program must give the same name as nullptr.
  void* main = dlopen(nullptr, RTLD_LAZY);
  EXPECT_EQ(ModuleName(main), self);
  dlclose(main);
  void* libm = dlopen("libm.so.6", RTLD_LAZY);
  ASSERT_NE(libm, nullptr);
  EXPECT_NE(ModuleName(libm).find("libm"), std::string::npos);
  dlclose(libm);
  int notAModule = 0;
  EXPECT_EQ(ModuleName(&notAModule), "");
}

TEST(KvUtils, IsMainThreadOutsideTheLoop) {
  // Without a running loop the main thread is the process's initial thread.
  bool onWorker = true;
  // The join makes the worker's result readable here, and the initial true means that the worker
  // has to store false for the test to pass.
  std::thread([&] { onWorker = IsMainThread(); }).join();
  EXPECT_FALSE(onWorker);
  EXPECT_TRUE(IsMainThread());  // tests run on the initial thread
}
