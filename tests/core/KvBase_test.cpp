/*
 * Tests the component base classes, the owned property group, the exception class, the global
 * defaults and the enumeration registry. The component tests need TOptionsHolder to be registered
 * first: SaveForm turns a component into text by its registered property names, and ReadForm or
 * LoadForm goes the other way, so a round trip checks getter, setter and registration together.
 * The remaining tests call the objects directly or compare registry contents with literal lists.
 * Those literals are expected results in their own right, so a renamed or moved enumeration member
 * has to be changed here too.
 */
#include "core/KvBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/KvGlobals.h"
#include "core/KvType.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/TextForm.h"

namespace kvbasetest {

using namespace kv;

// A small request-like component that publishes a TRequestOptions value.
class TOptionsHolder : public TKVStreamBase {
public:
  using TKVStreamBase::TKVStreamBase;
  TRequestOptions Options() const { return options_; }
  void SetOptions(TRequestOptions v) { options_ = v; }

private:
  TRequestOptions options_;
};

// Runs while the program's static objects are set up, so the class and its Options property are
// known by name before a test saves or reads a form. The bool exists only to give the lambda
// something to initialize.
const bool registered = [] {
  RegisterClass<TOptionsHolder>("TOptionsHolder", "TKVStreamBase")
      .Set("Options", &TOptionsHolder::Options, &TOptionsHolder::SetOptions);
  return true;
}();

TEST(KvBase, AboutShowsTheVersionAndCannotChange) {
  EXPECT_EQ(TKVBase::GetVersion(), "Kavlon v3.2");
  TKVBase base(nullptr);
  EXPECT_EQ(base.AAbout_Kavlon(), "Kavlon v3.2");
  // The setter has to exist and accept text so that a form holding this property can be read, but
  // the value passed has no effect on what the getter returns.
  base.SetAbout("changed");
  EXPECT_EQ(base.AAbout_Kavlon(), "Kavlon v3.2");

  TOptionsHolder holder(nullptr);
  holder.SetName("Holder1");
  std::string saved = SaveForm(&holder);
  // The exact comparison also shows that Options, which was never filled here, is left out of the
  // text.
  EXPECT_EQ(saved, "object Holder1: TOptionsHolder\n  AAbout_Kavlon = 'Kavlon v3.2'\nend\n");

  // A form that stores another text still shows the version once read.
  std::string edited = saved;
  // 11 is the length of "Kavlon v3.2", so only the text between the quotes is swapped and the form
  // stays well formed.
  edited.replace(edited.find("Kavlon v3.2"), 11, "Hacked");
  std::unique_ptr<TComponent> loaded = ReadForm(edited);
  EXPECT_EQ(static_cast<TKVBase*>(loaded.get())->AAbout_Kavlon(), "Kavlon v3.2");
  EXPECT_EQ(SaveForm(loaded.get()), saved);
}

TEST(KvBase, RequestOptionsTravelByMemberName) {
  TOptionsHolder holder(nullptr);
  // Given in reverse on purpose: the text lists members in declaration order, so doBlockOnRequest
  // (ordinal 2) comes before doCompress (ordinal 3) whatever order they were added in.
  holder.SetOptions({doCompress, doBlockOnRequest});
  std::string saved = SaveForm(&holder);
  EXPECT_NE(saved.find("  Options = [doBlockOnRequest, doCompress]\n"), std::string::npos) << saved;

  TOptionsHolder copy(nullptr);
  LoadForm(&copy, saved);
  EXPECT_EQ(copy.Options(), (TRequestOptions{doBlockOnRequest, doCompress}));
  EXPECT_EQ(SaveForm(&copy), saved);
}

TEST(KvBase, StreamHooksStartEmpty) {
  TKVStreamBase s(nullptr);
  EXPECT_FALSE(s.OnSendStream);
  EXPECT_FALSE(s.OnReceiveStream);
  // A hook may replace the stream it is given.
  s.OnSendStream = [](std::unique_ptr<TMemoryStream>& stream, bool, bool& crypt) {
    stream = std::make_unique<TMemoryStream>();
    crypt = true;
  };
  auto stream = std::make_unique<TMemoryStream>();
  // Kept only to compare addresses. The hook destroys this stream when it assigns the new one, so
  // the pointer must not be dereferenced afterwards. The new stream is allocated while the old one
  // still lives, so the two addresses are sure to differ.
  TMemoryStream* before = stream.get();
  bool crypt = false;
  s.OnSendStream(stream, false, crypt);
  EXPECT_TRUE(crypt);
  EXPECT_NE(stream.get(), before);
}

TEST(KvServerProp, InterfacesWithoutReferenceCounting) {
  TKVBase owner(nullptr);
  auto group = std::make_unique<TKvServerProp>(&owner);
  EXPECT_EQ(group->GetOwner(), &owner);
  EXPECT_EQ(group->Owner(), &owner);

  // A non-null start value, so that the null check below proves a failed query clears the output
  // pointer. It is never dereferenced.
  void* obj = reinterpret_cast<void*>(1);
  // This is COM's E_NOINTERFACE. The cast is needed because the value has its top bit set and the
  // result is a signed 32-bit integer.
  EXPECT_EQ(group->QueryInterface("{8F2C7A10-0000-4000-8000-00AA00BB00CC}", &obj), static_cast<int32_t>(0x80004002u));
  EXPECT_EQ(obj, nullptr);
  // The id of IUnknown, which the group does answer, with its own address.
  EXPECT_EQ(group->QueryInterface("{00000000-0000-0000-c000-000000000046}", &obj), 0);
  EXPECT_EQ(obj, group.get());

  // Releasing references never frees the group (ASan would see it).
  for (int i = 0; i < 3; ++i) {
    // Two releases for each reference taken: a real counter would drop below zero in the first
    // round, while here the result stays -1.
    EXPECT_EQ(group->_AddRef(), -1);
    EXPECT_EQ(group->_Release(), -1);
    EXPECT_EQ(group->_Release(), -1);
  }
  EXPECT_EQ(group->GetOwner(), &owner);
}

TEST(KvServerProp, AssignRefusesEverySource) {
  TKvServerProp a(nullptr), b(nullptr);
  try {
    // Even a source of the same class is refused, and the null source below raises the same
    // exception type.
    a.Assign(&b);
    FAIL();
  } catch (const EConvertError& e) { EXPECT_STREQ(e.what(), "Cannot assign a TKvServerProp to a TKvServerProp"); }
  EXPECT_THROW(a.Assign(nullptr), EConvertError);
}

TEST(KvBase, ExceptionClass) {
  try {
    throw KvException("Kavlon: failed (Open)");
  } catch (const Exception& e) {
    // Caught through the base type, so the name must come from the object's real class and not
    // from the type in the catch clause.
    EXPECT_EQ(e.ClassName(), "KvException");
    EXPECT_EQ(e.Message(), "Kavlon: failed (Open)");
  }
}

TEST(KvGlobals, Defaults) {
  // These are process-wide variables, so a test in the same program that changes one must put it
  // back, or this test depends on run order.
  EXPECT_EQ(PacketHeaderID, 0x00FF9ED6u);
  EXPECT_FALSE(EnableEOFCheck);
  EXPECT_EQ(CompressionLevel, zFastest);
  EXPECT_EQ(MinCompressSize, 20480);
  EXPECT_TRUE(ReuseSingleThread);
  EXPECT_EQ(MaxSingleThreadBuffer, 32);
  EXPECT_TRUE(KeepWideStringFieldSize);
  EXPECT_TRUE(BCDAsCurrency);
  EXPECT_FALSE(OnCreateKvThread);
}

TEST(KvType, EnumerationsAreRegisteredByName) {
  struct Case {
    const char* type;
    // In declaration order, because the whole vector is compared: swapping two members fails just
    // as a missing one does.
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"TkvLinkType", {"ntMainLink", "ntSubLink"}},
      {"TkvServerType", {"nstNonBlocking", "nstThreadBlocking"}},
      {"TkvThreadModel", {"tmSingleThread", "tmThreadPooling", "tmSemiPooling", "tmSingleSession"}},
      {"TkvTempFileUsuage", {"tfuNever", "tfuOnDemand", "tfuAlways"}},
      {"TRequestOption",
       {"doBriefcase", "doAutoConnect", "doBlockOnRequest", "doCompress", "doSilentException", "doUnBound",
        "doStreaming", "doBlockClientMsg", "doResetPingOnResponse", "doThreadWait", "doTimeoutException",
        "doShowDlgOnTimeOut", "doShowDlgOnFailRequest"}},
      {"TkvUnBoundEnd", {"ubeEOF", "ubeIntSize", "ubeStringSize", "ubeVirtual"}},
      {"TkvUnBoundEOFOption", {"ubfNull", "ubfCRLF", "ubfCR", "ubfCustom"}},
      {"TkvUserOption",
       {"nusSending", "nusDebugMode", "nusEnding", "nusListOff", "nusLoggedIn", "nusDisconnectInList", "nusNeedStop",
        "nusSharedSession", "nusUseDB", "nusTransaction", "nusUserConnectDB", "nusDelList"}},
      {"TKvServerOption",
       {"soDebugMode", "soStreaming", "soSyncLogin", "soSupportFile", "soNoUserList", "soDaemonTimeout",
        "soAllowShakeHand", "soExtendedMsg"}},
      {"TKvSweepOption", {"swoConnect", "swoDisconnect", "swoNone", "swoCustom"}},
      {"TCompressionLevel", {"zFastest", "zDefault", "zMax"}},
  };
  (void)EnumInfo<TkvThreadModel>();  // links the registrations in
  for (const Case& c : cases) {
    const EnumTypeInfo* info = FindEnumType(c.type);
    ASSERT_NE(info, nullptr) << c.type;
    EXPECT_EQ(info->Names, c.members) << c.type;
  }
  EXPECT_EQ(SetToText(TKvServerOptions{soSyncLogin, soDebugMode}), "[soDebugMode, soSyncLogin]");
  EXPECT_EQ(TextToSet<TkvUserOption>("[nusDelList]"), TkvUserOptions{nusDelList});
}

}  // namespace kvbasetest
