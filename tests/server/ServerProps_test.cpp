/*
 * Checks the option groups that a server publishes: their defaults, the values they refuse, what
 * Assign copies, how the temporary folder is prepared and how they pass through a form. A holder
 * component owns one of each group and is registered during static initialization, so tests can
 * reach the same values through accessors, property lookup and form text. When a provider or
 * locker is destroyed, the holder is notified and clears the matching group's reference through
 * its setter. The last test is separate and checks that a thread's method runs on the main loop's
 * thread while the thread waits.
 */
#include "server/ServerProps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/classes/PropertyRegistry.h"
#include "platform/classes/TextForm.h"
#include "platform/rtl/AnsiStrings.h"
#include "server/DataProvider.h"
#include "server/LockStore.h"
#include "tests/support/MainLoopFixture.h"
#include "tests/support/TestSupport.h"

namespace serverpropstest {

using namespace kv;

// A component that owns one of every group, as the server does.
class TPropsHolder : public TComponent {
public:
  // Each group gets the holder as its owner. That link is what brings the removal of a provider or
  // locker to Notification below; a group without a component owner gets no such help.
  explicit TPropsHolder(TComponent* AOwner)
      : TComponent(AOwner), connect_(this), db_(this), lock_(this), unbound_(this), packet_(this) {}

  TkvConnectProp* ConnectProp() { return &connect_; }
  TkvDBProp* DBProp() { return &db_; }
  TkvLockProp* LockProp() { return &lock_; }
  TkvUnBoundOptions* UnBoundOptions() { return &unbound_; }
  TKvPacketOptions* PacketOptions() { return &packet_; }

  std::vector<TComponent*> removed;  // components that told us they go

  // Clears references through the setters and not by hand, so their side effects happen too:
  // SetDataprovider(nullptr) also turns UseDB off. The pointers are only compared, as the
  // component is already on its way out.
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove) return;
    removed.push_back(AComponent);
    if (AComponent == db_.Dataprovider()) db_.SetDataprovider(nullptr);
    if (AComponent == lock_.Locker()) lock_.SetLocker(nullptr);
  }

private:
  TkvConnectProp connect_;
  TkvDBProp db_;
  TkvLockProp lock_;
  TkvUnBoundOptions unbound_;
  TKvPacketOptions packet_;
};

// Adds nothing to the base. The tests need only a component with an address and a name, of a class
// that a form can create.
class TTestProvider : public TKvDataProvider {
public:
  using TKvDataProvider::TKvDataProvider;
};
class TTestLocker : public TKvLockBase {
public:
  using TKvLockBase::TKvLockBase;
  // The store's operations are not used here.
  bool Lock(const std::string&, const std::string&, int32_t) override { return false; }
  bool Unlock(const std::string&, const std::string&) override { return false; }
  bool CheckLockOwner(const std::string&, const std::string&) override { return false; }
  void ForceUnlock(const std::string&) override {}
  bool IsLock(const std::string&) override { return false; }
  void UnlockOwner(const std::string&, bool) override {}
};

// The lambda runs the registrations while the file's globals are initialized, before any test
// needs them. The names given to Persistent become the prefixes in form text, as in
// "ConnectProp.Port = 9000". The provider and locker classes are registered so that LoadForm can
// create them as children.
const bool registered = [] {
  RegisterClass<TPropsHolder>("TPropsHolder", "TComponent")
      .Persistent("ConnectProp", &TPropsHolder::ConnectProp)
      .Persistent("DBProp", &TPropsHolder::DBProp)
      .Persistent("LockProp", &TPropsHolder::LockProp)
      .Persistent("UnBoundOptions", &TPropsHolder::UnBoundOptions)
      .Persistent("PacketOptions", &TPropsHolder::PacketOptions);
  RegisterClass<TTestProvider>("TTestProvider", "TKVBase");
  RegisterClass<TTestLocker>("TTestLocker", "TKVBase");
  return true;
}();

// A published value as a form shows it ("nil" for an empty reference).
std::string PropText(TPersistent* obj, const std::string& name) {
  // A missing property gives a readable text instead of a null dereference, so the failed
  // comparison names the property.
  const TPropInfo* p = FindPropInfo(obj, name);
  if (!p) return "<no property " + name + ">";
  switch (p->Kind) {
    case TPropKind::Integer:
    case TPropKind::Int64: return IntToStr(p->GetOrd(obj));
    case TPropKind::Boolean: return p->GetOrd(obj) ? "True" : "False";
    case TPropKind::Enumeration: return p->Enum->NameOf(p->GetOrd(obj));
    // IntStringSizeEnd also comes through here: it is set as a single character but published as a
    // string.
    case TPropKind::String: return p->GetString(obj);
    // A reference reads as the component's name, the way a form stores it, so an unnamed component
    // would give an empty text and not "nil".
    case TPropKind::Component: {
      TComponent* c = p->GetComponent(obj);
      return c ? c->Name() : "nil";
    }
    default: return "<unexpected kind>";
  }
}

TEST(ServerProps, EveryGroupStartsWithItsDefaults) {
  TPropsHolder h(nullptr);
  struct Row {
    TPersistent* group;
    const char* prop;
    std::string value;
  };
  // Values are written as PropText returns them: numbers in decimal, enumerations by name,
  // booleans as True or False.
  const std::vector<Row> rows = {
      {h.ConnectProp(), "Port", "8899"},
      {h.ConnectProp(), "ThreadCount", "3"},
      {h.ConnectProp(), "ThreadModel", "tmSingleSession"},
      {h.ConnectProp(), "MaxUsers", "0"},
      {h.ConnectProp(), "IdleTimeout", "0"},
      {h.ConnectProp(), "ResetIdleTimeOnPing", "True"},
      {h.ConnectProp(), "Banner", ""},
      {h.ConnectProp(), "AppName", ""},
      {h.ConnectProp(), "OpenLogin", "False"},
      {h.ConnectProp(), "LoginTimeout", "60"},
      {h.DBProp(), "UseDB", "False"},
      {h.DBProp(), "Dataprovider", "nil"},
      {h.LockProp(), "LockByUserName", "False"},
      {h.LockProp(), "UnLockAllOnDisconnect", "True"},
      {h.LockProp(), "Locker", "nil"},
      {h.UnBoundOptions(), "Enabled", "False"},
      {h.UnBoundOptions(), "UnBoundEnd", "ubeEOF"},
      {h.UnBoundOptions(), "EOFOption", "ubfNull"},
      {h.UnBoundOptions(), "CustomEOF", "<EOF>"},
      {h.UnBoundOptions(), "IntStringSizeEnd", "@"},
      {h.UnBoundOptions(), "LoginOnAccept", "True"},
      {h.PacketOptions(), "SegmentPacketSize", "20480"},
      {h.PacketOptions(), "Compress", "False"},
      {h.PacketOptions(), "UseSegmentPacket", "True"},
      {h.PacketOptions(), "MaxPacket", "2400000"},
      {h.PacketOptions(), "TempFolder", "temp"},
      {h.PacketOptions(), "TempFileUsuage", "tfuNever"},
      {h.PacketOptions(), "TempFileRequestSize", "40960"},
      {h.PacketOptions(), "MaxLoginInflate", "65536"},
      {h.PacketOptions(), "MaxInflate", "0"},
  };
  for (const Row& r : rows) {
    // Names the group and property in each failure, for instance "TkvConnectProp.Port", as all
    // rows share the same checks.
    SCOPED_TRACE(FormClassName(r.group) + "." + r.prop);
    EXPECT_EQ(PropText(r.group, r.prop), r.value);
    // A form leaves a default out.
    const TPropInfo* p = FindPropInfo(r.group, r.prop);
    // Has to stop the test here, because the next check uses p.
    ASSERT_NE(p, nullptr);
    // Checked apart from the value: a group could start with the expected value while its
    // registered default differs, and forms would then write it out needlessly.
    EXPECT_TRUE(p->IsDefault(r.group));
  }
  EXPECT_EQ(h.PacketOptions()->PreparedFolder(), "");
  // Follows from TempFileUsuage being tfuNever; the Assign test sees it turn true with tfuAlways.
  EXPECT_FALSE(h.PacketOptions()->EnableTempFile());
  // Groups keep the owner they were made with.
  EXPECT_EQ(h.ConnectProp()->Owner(), &h);
  EXPECT_EQ(h.PacketOptions()->GetOwner(), &h);
}

// A connection group bound to its server otherwise than by a TKavlon owner,
// so that the tests can put it under any model.
class TBoundConnectProp : public TkvConnectProp {
public:
  // The using line makes StoreThreadModel callable from the tests. It sets the model directly,
  // where SetThreadModel wants a TKavlon owner and raises EInvalidCast without one.
  explicit TBoundConnectProp(TPersistent* AOwner) : TkvConnectProp(AOwner) {}
  using TkvConnectProp::StoreThreadModel;
};

TEST(ServerProps, SettersRefuseWhatTheGroupCannotHold) {
  TComponent server(nullptr);
  // One group per model, because whether SetThreadCount(0) is accepted depends on the model in
  // force.
  TBoundConnectProp single(&server), pooled(&server), semi(&server);
  single.StoreThreadModel(tmSingleThread);
  pooled.StoreThreadModel(tmThreadPooling);
  semi.StoreThreadModel(tmSemiPooling);
  TkvConnectProp orphan(nullptr);
  TkvUnBoundOptions unbound(&server);

  // RaisesBase also compares the message; RaisesInvalidCast looks at the exception type alone.
  enum Outcome { Accepts, RaisesBase, RaisesInvalidCast };
  struct Row {
    const char* what;
    std::function<void()> act;
    Outcome outcome;
    std::string message;  // RaisesBase
  };
  const std::string kPoolText = "Kavlon: ThreadCount in ThreadPool have to be more than 1 (SetThreadCount)";
  const std::string kBlankText = "CustomEOF can not be blank";
  // The calls are wrapped in lambdas so that building the table runs none of them and a raise
  // stays within its row. Rows share the groups and run in order, so the state checked at the end
  // is what the last accepted call on each group left.
  const std::vector<Row> rows = {
      {"ThreadCount 0 under tmThreadPooling", [&] { pooled.SetThreadCount(0); }, RaisesBase, kPoolText},
      {"ThreadCount 1 under tmThreadPooling", [&] { pooled.SetThreadCount(1); }, Accepts, ""},
      {"ThreadCount 0 under tmSingleThread", [&] { single.SetThreadCount(0); }, Accepts, ""},
      {"ThreadCount 0 under tmSemiPooling", [&] { semi.SetThreadCount(0); }, Accepts, ""},
      {"ThreadModel with a plain component owner", [&] { single.SetThreadModel(tmThreadPooling); }, RaisesInvalidCast,
       ""},
      {"ThreadModel without owner", [&] { orphan.SetThreadModel(tmSingleSession); }, RaisesInvalidCast, ""},
      {"CustomEOF of three spaces", [&] { unbound.SetCustomEOF("   "); }, RaisesBase, kBlankText},
      {"CustomEOF empty", [&] { unbound.SetCustomEOF(""); }, RaisesBase, kBlankText},
      {"CustomEOF of a tab and a line end", [&] { unbound.SetCustomEOF("\t\r\n"); }, RaisesBase, kBlankText},
      {"CustomEOF with spaces around", [&] { unbound.SetCustomEOF("  END  "); }, Accepts, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    switch (r.outcome) {
      case Accepts: EXPECT_NO_THROW(r.act()); break;
      case RaisesInvalidCast: EXPECT_THROW(r.act(), EInvalidCast); break;
      case RaisesBase:
        // Written out by hand because EXPECT_THROW would show neither the message nor the exact
        // class: catching Exception also takes its descendants, which ClassName then tells apart.
        try {
          r.act();
          // Reached only when the call returns normally, which would otherwise pass unnoticed.
          ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
          EXPECT_EQ(e.ClassName(), "Exception");  // the base class, not KvException
          EXPECT_EQ(e.Message(), r.message);
        }
        break;
    }
  }
  // Refusals change nothing; accepted values are kept as given.
  EXPECT_EQ(pooled.ThreadCount(), 1u);
  EXPECT_EQ(single.ThreadCount(), 0u);
  EXPECT_EQ(single.ThreadModel(), tmSingleThread);
  EXPECT_EQ(orphan.ThreadModel(), tmSingleSession);
  // Only the test for blankness ignores surrounding white space; the stored marker keeps it, since
  // those characters are part of what is matched.
  EXPECT_EQ(unbound.CustomEOF(), "  END  ");
}

TEST(ServerProps, AssignCopiesEachGroupsListedValues) {
  TComponent server(nullptr);
  // Provider and locker are declared before the holders, so they outlive the groups that point to
  // them and no removal notice arrives during this test.
  TTestProvider provider(nullptr);
  TTestLocker locker(nullptr);
  TPropsHolder src(nullptr), dst(nullptr);

  // Every value set here differs from its default, for instance port 9000 against 8899, so a value
  // that Assign missed would show in dst.
  TBoundConnectProp from(&server);
  from.SetPort(9000);
  from.SetThreadCount(5);
  from.SetResetIdleTimeOnPing(false);
  from.SetIdleTimeout(60);
  from.SetMaxUsers(12);
  from.SetOpenLogin(true);
  from.SetLoginTimeout(7);
  from.StoreThreadModel(tmThreadPooling);
  from.SetBanner("hello");
  from.SetAppName("app");
  TkvConnectProp* to = dst.ConnectProp();
  // The model goes last through its setter, which needs a TKavlon owner: the
  // other values are copied by then.
  EXPECT_THROW(to->Assign(&from), EInvalidCast);
  EXPECT_EQ(to->Port(), 9000u);
  EXPECT_EQ(to->ThreadCount(), 5u);
  EXPECT_FALSE(to->ResetIdleTimeOnPing());
  EXPECT_EQ(to->IdleTimeout(), 60u);
  EXPECT_EQ(to->MaxUsers(), 12u);
  EXPECT_TRUE(to->OpenLogin());
  EXPECT_EQ(to->LoginTimeout(), 7u);
  EXPECT_EQ(to->ThreadModel(), tmSingleSession);
  // Banner and AppName are not among the values Assign copies: dst keeps its defaults although the
  // source has both set.
  EXPECT_EQ(to->Banner(), "");
  EXPECT_EQ(to->AppName(), "");

  src.DBProp()->SetUseDB(true);
  src.DBProp()->SetDataprovider(&provider);
  // Copies the reference, not the provider: both groups then point to the same object and neither
  // owns it.
  dst.DBProp()->Assign(src.DBProp());
  EXPECT_TRUE(dst.DBProp()->UseDB());
  EXPECT_EQ(dst.DBProp()->Dataprovider(), &provider);

  src.LockProp()->SetLocker(&locker);
  src.LockProp()->SetLockByUserName(true);
  src.LockProp()->SetUnLockAllOnDisconnect(false);
  dst.LockProp()->Assign(src.LockProp());
  EXPECT_EQ(dst.LockProp()->Locker(), &locker);
  EXPECT_TRUE(dst.LockProp()->LockByUserName());
  EXPECT_FALSE(dst.LockProp()->UnLockAllOnDisconnect());

  TkvUnBoundOptions* u = src.UnBoundOptions();
  u->SetEnabled(true);
  u->SetUnBoundEnd(ubeVirtual);
  u->SetEOFOption(ubfCustom);
  u->SetCustomEOF(" END ");
  u->SetIntStringSizeEnd('#');
  u->SetLoginOnAccept(false);
  dst.UnBoundOptions()->Assign(u);
  EXPECT_TRUE(dst.UnBoundOptions()->Enabled());
  EXPECT_EQ(dst.UnBoundOptions()->EOFOption(), ubfCustom);
  EXPECT_EQ(dst.UnBoundOptions()->CustomEOF(), " END ");
  EXPECT_FALSE(dst.UnBoundOptions()->LoginOnAccept());
  // UnBoundEnd and IntStringSizeEnd are left out of the copy, so dst still has ubeEOF and '@'
  // where the source has ubeVirtual and '#'.
  EXPECT_EQ(dst.UnBoundOptions()->UnBoundEnd(), ubeEOF);
  EXPECT_EQ(dst.UnBoundOptions()->IntStringSizeEnd(), '@');

  kvtest::TempDir dir;
  TKvPacketOptions* p = src.PacketOptions();
  p->SetSegmentPacketSize(1000);
  p->SetCompress(true);
  p->SetUseSegmentPacket(false);
  p->SetMaxPacket(5000);
  p->SetTempFolder(dir.File("t"));
  p->SetTempFileUsuage(tfuAlways);
  p->SetTempFileRequestSize(77);
  p->SetMaxLoginInflate(100);
  p->SetMaxInflate(200);
  // Fills the source's PreparedFolder first; without that, the check that Assign does not carry it
  // over would prove nothing.
  p->Prepare();
  ASSERT_NE(p->PreparedFolder(), "");
  dst.PacketOptions()->Assign(p);
  TKvPacketOptions* q = dst.PacketOptions();
  EXPECT_EQ(q->SegmentPacketSize(), 1000u);
  EXPECT_TRUE(q->Compress());
  EXPECT_FALSE(q->UseSegmentPacket());
  EXPECT_EQ(q->MaxPacket(), 5000u);
  EXPECT_EQ(q->TempFolder(), dir.File("t"));
  EXPECT_EQ(q->TempFileUsuage(), tfuAlways);
  EXPECT_EQ(q->TempFileRequestSize(), 77u);
  EXPECT_EQ(q->MaxLoginInflate(), 100u);
  EXPECT_EQ(q->MaxInflate(), 200u);
  // Not set directly: it follows from the copied tfuAlways.
  EXPECT_TRUE(q->EnableTempFile());
  EXPECT_EQ(q->PreparedFolder(), "");  // each server prepares its own

  // Another class is refused, nil too, and nothing changes.
  struct Case {
    TPersistent* target;
    TPersistent* source;
  };
  // Each group gets a source of another group's class, then come a null source and a plain
  // component. The class has to be checked before any value is touched.
  for (Case c : std::vector<Case>{{dst.ConnectProp(), src.DBProp()},
                                  {dst.DBProp(), src.LockProp()},
                                  {dst.LockProp(), src.UnBoundOptions()},
                                  {dst.UnBoundOptions(), src.PacketOptions()},
                                  {dst.PacketOptions(), src.ConnectProp()},
                                  {dst.DBProp(), nullptr},
                                  {dst.PacketOptions(), &server}}) {
    SCOPED_TRACE(FormClassName(c.target));
    EXPECT_THROW(c.target->Assign(c.source), EInvalidCast);
  }
  // These values came from the successful Assigns above, so they show that the refused ones
  // neither reset nor overwrote them.
  EXPECT_TRUE(dst.DBProp()->UseDB());
  EXPECT_EQ(dst.PacketOptions()->MaxPacket(), 5000u);
}

TEST(ServerProps, ProviderAndLockerTellTheOwnerWhenTheyGo) {
  TPropsHolder server(nullptr);
  auto provider = std::make_unique<TTestProvider>(nullptr);
  auto locker = std::make_unique<TTestLocker>(nullptr);
  server.DBProp()->SetDataprovider(provider.get());
  server.DBProp()->SetUseDB(true);
  server.LockProp()->SetLocker(locker.get());

  // nil turns UseDB off; a provider set again leaves it as set.
  server.DBProp()->SetDataprovider(nullptr);
  EXPECT_FALSE(server.DBProp()->UseDB());
  // UseDB can be switched on while no provider is set, and setting one afterwards must not change
  // it.
  server.DBProp()->SetUseDB(true);
  server.DBProp()->SetDataprovider(provider.get());
  EXPECT_TRUE(server.DBProp()->UseDB());

  // Keeps the address for comparison only; after the reset it must not be dereferenced.
  TTestProvider* p = provider.get();
  provider.reset();
  // Exactly one notice is expected, although the same provider was set, cleared and set again:
  // repeated setting must not register the owner twice.
  EXPECT_EQ(server.removed, std::vector<TComponent*>{p});
  EXPECT_EQ(server.DBProp()->Dataprovider(), nullptr);
  // Turned off by the holder's Notification, which clears the provider through the setter.
  EXPECT_FALSE(server.DBProp()->UseDB());

  TTestLocker* l = locker.get();
  locker.reset();
  EXPECT_EQ(server.removed, (std::vector<TComponent*>{p, l}));
  EXPECT_EQ(server.LockProp()->Locker(), nullptr);
  // Losing the locker has no side effect on the other lock settings, unlike UseDB with the
  // provider.
  EXPECT_TRUE(server.LockProp()->UnLockAllOnDisconnect());

  // A group without a component owner just keeps the pointer.
  TTestProvider other(nullptr);
  // Declared after the provider it points to and so destroyed first, which matters because no
  // owner would clear this pointer.
  TkvDBProp loose(nullptr);
  loose.SetDataprovider(&other);
  EXPECT_EQ(loose.Dataprovider(), &other);
}

TEST(ServerProps, UnBoundEOFFollowsTheOption) {
  TkvUnBoundOptions u(nullptr);
  // The spaces around the marker must come back from GetUnBoundEOF untouched.
  u.SetCustomEOF("  <END> ");
  // The null marker is built with a length because a plain "\0" literal would convert to an empty
  // string, not to one zero byte.
  const std::vector<std::pair<TkvUnBoundEOFOption, std::string>> rows = {{ubfNull, std::string(1, '\0')},
                                                                         {ubfCRLF, "\r\n"},
                                                                         {ubfCR, "\r"},
                                                                         {ubfCustom, "  <END> "}};
  // One object goes through all options, so each marker must be worked out from the current
  // option. The custom text is set throughout and must show only under ubfCustom.
  for (const auto& [option, marker] : rows) {
    SCOPED_TRACE(EnumToText(option));
    u.SetEOFOption(option);
    EXPECT_EQ(u.GetUnBoundEOF(), marker);
  }
}

// Runs a test inside a fresh folder as the current directory.
class InTempCwd {
public:
  // The members are built before the body runs, so old_ holds the directory from before the
  // switch. The current directory belongs to the whole process, so code on other threads sees the
  // change too.
  InTempCwd() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.Path()); }
  // Switches back before dir_ is destroyed, so the process is not left standing in the temporary
  // folder.
  ~InTempCwd() { std::filesystem::current_path(old_); }
  // Asks the system instead of returning dir_.Path(), so the base has the same spelling that code
  // under test gets for the current directory, for example with symbolic links resolved.
  std::filesystem::path Cwd() const { return std::filesystem::current_path(); }

private:
  kvtest::TempDir dir_;
  std::filesystem::path old_;
};

// Masking with 07777 drops the file type and keeps the permission bits: a directory's 040700
// becomes 0700. A path that cannot be read gives 0, which fails the comparison with 0700.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ServerProps, PrepareMakesTheTemporaryFolder) {
  // The default TempFolder, "temp", is relative, so Prepare would otherwise make it wherever the
  // tests were started.
  InTempCwd cwd;
  const std::filesystem::path base = cwd.Cwd();
  TKvPacketOptions p(nullptr);

  // Never: nothing is made and no folder is prepared.
  p.Prepare();
  EXPECT_EQ(p.PreparedFolder(), "");
  EXPECT_FALSE(std::filesystem::exists(base / "temp"));

  p.SetTempFileUsuage(tfuOnDemand);
  p.Prepare();
  // The relative setting becomes an absolute path ending in a separator, so a file name can be
  // appended directly.
  EXPECT_EQ(p.PreparedFolder(), (base / "temp").string() + "/");
  EXPECT_TRUE(std::filesystem::is_directory(base / "temp"));
  // Access is for the owning user alone.
  EXPECT_EQ(ModeOf(base / "temp"), 0700u);
  p.Prepare();  // an existing folder is fine
  EXPECT_EQ(p.PreparedFolder(), (base / "temp").string() + "/");

  // Missing parents are made too; both separators are taken.
  p.SetTempFileUsuage(tfuAlways);
  // Backslash counts as a separator and the trailing slash is dropped before one is added again:
  // "a/b\c/" under base gives base/a/b/c/.
  p.SetTempFolder("a/b\\c/");
  p.Prepare();
  EXPECT_EQ(p.PreparedFolder(), (base / "a/b/c").string() + "/");
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(base / d), 0700u) << d;

  // An absolute folder stays as given, normalised.
  p.SetTempFolder((base / "x/../y").string());
  p.Prepare();
  EXPECT_EQ(p.PreparedFolder(), (base / "y").string() + "/");

  // A folder that cannot be made raises and leaves nothing prepared.
  { std::ofstream(base / "file") << "x"; }
  // A regular file stands where the parent folder would have to be, so the folder cannot be made.
  p.SetTempFolder("file/sub");
  EXPECT_THROW(p.Prepare(), EOSError);
  // The previous call had prepared base/y/; a failure must clear that and not leave the old folder
  // in use.
  EXPECT_EQ(p.PreparedFolder(), "");
  // An existing path is accepted only if it is a directory, so the file itself is refused as well.
  p.SetTempFolder("file");
  EXPECT_THROW(p.Prepare(), EOSError);

  // An empty folder setting means the current directory.
  p.SetTempFolder("");
  p.Prepare();
  EXPECT_EQ(p.PreparedFolder(), "");
}

TEST(ServerProps, GroupsTravelThroughForms) {
  TPropsHolder h(nullptr);
  h.SetName("Server1");
  // Owned by the holder, so the form writes it as a child and LoadForm can make the copy a
  // provider of its own.
  auto* provider = new TTestProvider(&h);
  provider->SetName("Provider1");
  auto* locker = new TTestLocker(&h);
  locker->SetName("Locker1");

  TkvConnectProp* c = h.ConnectProp();
  c->SetPort(9000);
  c->SetThreadCount(8);
  c->SetMaxUsers(100);
  c->SetIdleTimeout(30);
  c->SetResetIdleTimeOnPing(false);
  // The quotes test escaping: form text doubles each one inside a quoted string, and loading must
  // undo that.
  c->SetBanner("Welcome 'guest'");
  c->SetAppName("Demo");
  c->SetOpenLogin(true);
  h.DBProp()->SetUseDB(true);
  h.DBProp()->SetDataprovider(provider);
  h.LockProp()->SetLocker(locker);
  h.LockProp()->SetLockByUserName(true);
  h.LockProp()->SetUnLockAllOnDisconnect(false);
  TkvUnBoundOptions* u = h.UnBoundOptions();
  u->SetEnabled(true);
  u->SetUnBoundEnd(ubeStringSize);
  u->SetEOFOption(ubfCustom);
  u->SetCustomEOF(" <E> ");
  u->SetIntStringSizeEnd('#');
  u->SetLoginOnAccept(false);
  TKvPacketOptions* p = h.PacketOptions();
  p->SetSegmentPacketSize(4096);
  p->SetCompress(true);
  p->SetUseSegmentPacket(false);
  // Above 2147483647, the largest signed 32-bit value, so it would come out negative if it passed
  // through a signed 32-bit integer on its way to or from the form.
  p->SetMaxPacket(4000000000u);
  p->SetTempFolder("tmpfiles");
  p->SetTempFileUsuage(tfuOnDemand);
  p->SetTempFileRequestSize(1);

  const std::string saved = SaveForm(&h);
  for (const char* line :
       {"  ConnectProp.Port = 9000\n", "  ConnectProp.Banner = 'Welcome ''guest'''\n",
        "  ConnectProp.OpenLogin = True\n", "  DBProp.Dataprovider = Provider1\n", "  LockProp.Locker = Locker1\n",
        "  UnBoundOptions.UnBoundEnd = ubeStringSize\n", "  UnBoundOptions.EOFOption = ubfCustom\n",
        "  UnBoundOptions.CustomEOF = ' <E> '\n", "  UnBoundOptions.IntStringSizeEnd = '#'\n",
        "  PacketOptions.MaxPacket = 4000000000\n", "  PacketOptions.TempFileUsuage = tfuOnDemand\n"})
    EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
  // Defaults stay out of the form.
  EXPECT_EQ(saved.find("ThreadModel"), std::string::npos) << saved;
  // ThreadModel must be absent for the load below to work at all: its setter needs a TKavlon
  // owner, which the holder is not.
  EXPECT_EQ(saved.find("TempFileRequestSize = 40960"), std::string::npos) << saved;

  TPropsHolder copy(nullptr);
  LoadForm(&copy, saved);
  // Saving the copy again compares every published value at once, including ones not looked at
  // singly below.
  EXPECT_EQ(SaveForm(&copy), saved);
  EXPECT_EQ(copy.ConnectProp()->Banner(), "Welcome 'guest'");
  EXPECT_EQ(copy.ConnectProp()->ThreadCount(), 8u);
  EXPECT_TRUE(copy.DBProp()->UseDB());
  ASSERT_NE(copy.DBProp()->Dataprovider(), nullptr);
  EXPECT_EQ(copy.DBProp()->Dataprovider()->Name(), "Provider1");
  // The form holds only the name Provider1; loading must resolve it to the copy's own child and
  // not to the one owned by h.
  EXPECT_EQ(copy.DBProp()->Dataprovider()->Owner(), &copy);
  EXPECT_EQ(copy.UnBoundOptions()->CustomEOF(), " <E> ");
  EXPECT_EQ(copy.UnBoundOptions()->IntStringSizeEnd(), '#');
  EXPECT_EQ(copy.PacketOptions()->MaxPacket(), 4000000000u);

  // Values the groups refuse are refused from a form too.
  for (const char* bad : {"object S: TPropsHolder\n  UnBoundOptions.CustomEOF = '  '\nend\n",
                          "object S: TPropsHolder\n  UnBoundOptions.IntStringSizeEnd = 'ab'\nend\n",
                          "object S: TPropsHolder\n  ConnectProp.Port = -1\nend\n",
                          "object S: TPropsHolder\n  PacketOptions.MaxPacket = 4294967296\nend\n",
                          "object S: TPropsHolder\n  ConnectProp.ThreadModel = tmThreadPooling\nend\n"}) {
    // A fresh target for each text keeps the cases apart. They cover a blank marker, two
    // characters where one fits, a negative port, 4294967296, which is one more than 32 bits can
    // hold, and a model set without a TKavlon owner. The exception types may differ, so any is
    // accepted.
    TPropsHolder target(nullptr);
    EXPECT_ANY_THROW(LoadForm(&target, bad)) << bad;
  }
}

// A thread that hands a method to the main thread while it holds its section.
class TProbeThread : public TSyncThread {
public:
  std::thread::id ranOn;
  // Starts as true so that a method that never ran fails the test's EXPECT_FALSE.
  bool sectionFree = true;

protected:
  // The guard is still held when Sync hands the lambda over, so TryEnter on the main thread must
  // fail. If it does get in, it leaves again at once, so the section's count stays balanced.
  // Capturing this is fine because Sync returns only after the lambda has run.
  void Execute() override {
    TLock guard(Lock());
    Sync([this] {
      ranOn = std::this_thread::get_id();
      sectionFree = Lock().TryEnter();
      if (sectionFree) Lock().Leave();
    });
  }
};

TEST(ServerProps, SyncThreadRunsMethodsOnTheMainThread) {
  // Has to exist before the thread starts, as it supplies the main thread that Sync's method runs
  // on.
  kvtest::MainLoop loop;
  auto t = TThread::Create<TProbeThread>();
  EXPECT_TRUE(t->Suspended());  // made suspended
  t->Start();
  // After this the thread has ended, so both fields can be read without a lock.
  t->WaitFor();
  EXPECT_EQ(t->ranOn, loop.ThreadId());
  EXPECT_FALSE(t->sectionFree);  // the thread's own section, held while it waits
}

}  // namespace serverpropstest
