// The editors the library's properties and components get in the designer,
// run against fake dialogs, and the registry's binding rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "design/ComponentEditors.h"
#include "design/KavlonReg.h"
#include "design/PropertyEditors.h"
#include "platform/app/DesignDialogs.h"
#include "platform/classes/StringLists.h"
#include "sql/Session.h"
#include "server/BDEDataProvider.h"
#include "server/BusinessObjects.h"
#include "server/EventDataProvider.h"
#include "server/FileTransfer.h"
#include "server/LockFile.h"
#include "server/LockFileSingle.h"
#include "server/LockMem.h"
#include "server/UidGen.h"

namespace kv {

// A lock store of the application's own, derived from the file store.
class TAppLockFile : public TKvLockFile {
public:
  using TKvLockFile::TKvLockFile;
  // Matches the name registered below with TKvLockFile as its parent; the tests expect editors
  // bound to the parent to reach this class too.
  std::string ClassName() const override { return "TAppLockFile"; }
};

namespace {

// Registered during static initialisation, before a test can look the class up. Nothing reads the
// flag itself.
[[maybe_unused]] const bool appLockFileRegistered = [] {
  RegisterClass<TAppLockFile>("TAppLockFile", "TKvLockFile");
  return true;
}();

// Installs a dialog handler for the test's length.
template <class H, H (*Set)(H)>
class HandlerGuard {
public:
  // Set returns the handler it replaces, and the destructor puts that one back, so guards may be
  // nested as long as they end in reverse order.
  explicit HandlerGuard(H aHandler) : previous_(Set(std::move(aHandler))) {}
  ~HandlerGuard() { Set(std::move(previous_)); }

private:
  H previous_;
};
using OpenFileGuard = HandlerGuard<TOpenFileDialogHandler, SetOpenFileDialogHandler>;
using DirectoryGuard = HandlerGuard<TSelectDirectoryHandler, SetSelectDirectoryHandler>;
using CollectionGuard = HandlerGuard<TCollectionEditorHandler, SetCollectionEditorHandler>;

std::string EditorOf(TPersistent* aObject, const char* aProp) {
  auto editor = Designer().GetPropertyEditor(aObject, aProp);
  return editor ? editor->ClassName() : "none";
}

class Editors : public ::testing::Test {
protected:
  // Runs before each test of the fixture, so the registration has to bear being repeated within
  // one process.
  void SetUp() override { RegisterKavlonDesignTime(); }
};

TEST_F(Editors, FileNameEditorFollowsTheClassTree) {
  TKvLockFile lockFile(nullptr);
  TAppLockFile derived(nullptr);
  TUIDGen uidGen(nullptr);
  TKvLockFileSingle single(nullptr);
  TUidGenText uidText(nullptr);
  EXPECT_EQ(EditorOf(&lockFile, "FileName"), "TKvFileNameProperty");
  EXPECT_EQ(EditorOf(&derived, "FileName"), "TKvFileNameProperty");
  // Property names are matched without regard to case.
  EXPECT_EQ(EditorOf(&uidGen, "filename"), "TKvFileNameProperty");
  // Not derived from a bound class: the plain editor.
  EXPECT_EQ(EditorOf(&single, "FileName"), "TStringProperty");
  EXPECT_EQ(EditorOf(&uidText, "FileName"), "TStringProperty");
  // Other properties of a bound class keep their plain editors.
  EXPECT_EQ(EditorOf(&lockFile, "LockTimeOut"), "TPropertyEditor");
  // An unknown property gives no editor at all, not a plain one.
  EXPECT_EQ(EditorOf(&lockFile, "NoSuchProperty"), "none");
}

TEST_F(Editors, FileNameEditorAsksForAnExistingFile) {
  TKvLockFile lockFile(nullptr);
  lockFile.SetFileName("/data/locks/kavlon.KLK");
  auto editor = Designer().GetPropertyEditor(&lockFile, "FileName");
  ASSERT_TRUE(editor->GetAttributes().Contains(paDialog));
  TOpenFileOptions asked;
  std::string shown;
  bool choose = true;
  // Declared after the variables its handler captures by reference, so the handler is taken out
  // before they are gone.
  OpenFileGuard guard([&](const TOpenFileOptions& o, std::string& name) {
    asked = o;
    shown = name;
    if (choose) name = "/data/other.KLK";
    // The return value tells the editor whether a file was chosen; on false the name is not
    // stored.
    return choose;
  });
  editor->Edit();
  // The folder is cut from the current value and keeps its closing separator:
  // "/data/locks/kavlon.KLK" gives "/data/locks/".
  EXPECT_EQ(asked.InitialDir, "/data/locks/");
  EXPECT_EQ(asked.Filter, "*.*");
  EXPECT_TRUE(asked.FileMustExist);
  EXPECT_EQ(shown, "/data/locks/kavlon.KLK");
  EXPECT_EQ(lockFile.FileName(), "/data/other.KLK");
  choose = false;  // cancelled: the value stays
  editor->Edit();
  EXPECT_EQ(lockFile.FileName(), "/data/other.KLK");
}

TEST_F(Editors, HeadlessDialogsChooseNothing) {
  TKvLockFile lockFile(nullptr);
  lockFile.SetFileName("a.KLK");
  // With no handler installed, Edit behaves like a cancelled dialog.
  Designer().GetPropertyEditor(&lockFile, "FileName")->Edit();
  EXPECT_EQ(lockFile.FileName(), "a.KLK");
  TKVServerFileService files(nullptr);
  files.SetDownloadPath("/srv/down");
  // Read back instead of compared with the text that was set, because the service may add a
  // separator to it.
  const std::string before = files.DownloadPath();
  TKvDirectoryProperty(&files, FindPropInfo(&files, "DownloadPath")).Edit();
  EXPECT_EQ(files.DownloadPath(), before);
}

TEST_F(Editors, DirectoryEditorStoresTheChoice) {
  TKVServerFileService files(nullptr);
  files.SetDownloadPath("/srv/down");
  // Bound to no property: a designer makes it for a directory property.
  EXPECT_EQ(EditorOf(&files, "DownloadPath"), "TStringProperty");
  TKvDirectoryProperty editor(&files, FindPropInfo(&files, "DownloadPath"));
  std::string shown;
  DirectoryGuard guard([&](const std::string&, std::string& dir) {
    shown = dir;
    dir = "/srv/elsewhere";
    return true;
  });
  const std::string before = files.DownloadPath();
  editor.Edit();
  EXPECT_EQ(shown, before);
  // The service keeps its paths with a closing separator.
  EXPECT_EQ(files.DownloadPath().rfind("/srv/elsewhere", 0), 0u);
  EXPECT_NE(files.DownloadPath(), before);
}

TEST_F(Editors, AliasEditorListsTheSessionsAliasesSorted) {
  TKvBDEDataProvider provider(nullptr);
  auto editor = Designer().GetPropertyEditor(&provider, "DefaultDatabase");
  ASSERT_EQ(editor->ClassName(), "TBDEDatabaseNameProperty");
  EXPECT_EQ(editor->GetAttributes(), (TPropertyAttributes{paValueList, paSortList}));
  TStringList params;
  params.Add("DATABASE NAME=:memory:");
  // Added out of order, so the sorted result can't come from the order of adding.
  for (const char* name : {"zeta_design", "Alpha_design", "mid_design"}) Session().AddAlias(name, "SQLITE", params);
  // The list is taken while the three aliases exist; they are removed right after it, so the
  // session is left as it was found.
  const std::vector<std::string> values = editor->GetValues();
  for (const char* name : {"zeta_design", "Alpha_design", "mid_design"}) Session().DeleteAlias(name);

  TStringList names;
  Session().GetAliasNames(names);
  // The names are counted after the removal, so the editor must have listed these plus the three,
  // whatever other aliases the session knows.
  EXPECT_EQ(values.size(), static_cast<size_t>(names.Count()) + 3);
  std::vector<std::string> ours;
  std::copy_if(values.begin(), values.end(), std::back_inserter(ours),
               [](const std::string& v) { return v.ends_with("_design"); });
  EXPECT_EQ(ours, (std::vector<std::string>{"Alpha_design", "mid_design", "zeta_design"}));
  // Checks the whole list, not just the three names, in the case-insensitive order of CompareText.
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end(),
                             [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; }));
  // Only the database provider gets it.
  TKvEventDataProvider events(nullptr);
  EXPECT_EQ(EditorOf(&events, "DefaultDatabase"), "TStringProperty");
}

TEST_F(Editors, BusinessObjectVerbHandsTheItemsToTheDialog) {
  TBOManager manager(nullptr);
  auto editor = Designer().GetComponentEditor(&manager);
  ASSERT_EQ(editor->ClassName(), "TBOManagerEditor");
  ASSERT_EQ(editor->GetVerbCount(), 1);
  EXPECT_EQ(editor->GetVerb(0), "BusinessObject Editor");
  // Index 0 is the one valid verb; 1 and -1 lie just outside on either side and both raise.
  EXPECT_THROW(editor->GetVerb(1), EListError);
  EXPECT_THROW(editor->ExecuteVerb(-1), EListError);
  TComponent* gotComponent = nullptr;
  TCollection* gotCollection = nullptr;
  std::string gotProp;
  CollectionGuard guard([&](TComponent* c, TCollection* items, const std::string& prop) {
    gotComponent = c;
    gotCollection = items;
    gotProp = prop;
  });
  editor->ExecuteVerb(0);
  EXPECT_EQ(gotComponent, &manager);
  // The dialog gets the manager's own collection, not a copy, so what it edits is changed in the
  // component itself.
  EXPECT_EQ(gotCollection, manager.BOItems());
  EXPECT_EQ(gotProp, "BOItems");
  // Components without an editor of their own get one without verbs.
  TKvLockMem mem(nullptr);
  EXPECT_EQ(Designer().GetComponentEditor(&mem)->GetVerbCount(), 0);
}

// A string editor that reports a given name as its class, so that a test can tell which binding
// produced it.
class Property : public TStringProperty {
public:
  Property(TPersistent* o, const TPropInfo* p, std::string aName) : TStringProperty(o, p), name_(std::move(aName)) {}
  std::string ClassName() const override { return name_; }

private:
  std::string name_;
};

TPropertyEditorFactory Named(const std::string& aName) {
  // The name is captured by value because the registry keeps the factory after Named has returned.
  return [aName](TPersistent* o, const TPropInfo* p) { return std::make_unique<Property>(o, p, aName); };
}

TEST(DesignRegistry, NearestClassWinsThenTheLastBinding) {
  // A registry of its own, so these bindings do not reach the shared Designer().
  TDesignRegistry registry;
  // An empty property name binds the editor to the string properties of the class and its
  // descendants, whatever they are called.
  registry.RegisterPropertyEditor(TPropKind::String, "TKvLockBase", "", Named("AnyString"));
  registry.RegisterPropertyEditor(TPropKind::String, "TKvLockFile", "FileName", Named("First"));
  registry.RegisterPropertyEditor(TPropKind::String, "TKvLockFile", "FileName", Named("Second"));
  // The latest binding for this class and name, yet it must lose because FileName is a string; a
  // registry that ignored the kind would pick it.
  registry.RegisterPropertyEditor(TPropKind::Integer, "TKvLockFile", "FileName", Named("WrongKind"));
  TKvLockFile lockFile(nullptr);
  TAppLockFile derived(nullptr);
  TKvLockFileSingle single(nullptr);
  struct Case {
    TPersistent* object;
    const char* prop;
    const char* editor;
  };
  // The search climbs from the object's class. For derived it finds nothing on TAppLockFile and
  // then takes "Second" on TKvLockFile; for single it gets as far as TKvLockBase and takes
  // "AnyString". LockTimeOut is not a string, so no binding fits and the plain editor is used.
  for (const Case& c : {Case{&lockFile, "FileName", "Second"}, Case{&derived, "FileName", "Second"},
                        Case{&single, "FileName", "AnyString"}, Case{&lockFile, "LockTimeOut", "TPropertyEditor"}}) {
    auto editor = registry.GetPropertyEditor(c.object, c.prop);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->ClassName(), c.editor) << FormClassName(c.object) << "." << c.prop;
  }
}

TEST(DesignRegistry, PalettePagesKeepTheirOrderAndRefuseUnknownClasses) {
  TDesignRegistry registry;
  registry.RegisterComponents("B", {PaletteClass<TKvLockMem>("TKvLockMem")});
  registry.RegisterComponents("A", {PaletteClass<TKvLockFile>("TKvLockFile")});
  registry.RegisterComponents("B", {PaletteClass<TAppLockFile>("TAppLockFile")});
  // Pages stand in the order of their first registration: B comes before A, and registering B
  // again adds a class to it without moving it.
  EXPECT_EQ(registry.Pages(), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(registry.PageClasses("B"), (std::vector<std::string>{"TKvLockMem", "TAppLockFile"}));
  // The class is looked up by the given name, so a valid type under an unknown name is refused,
  // and page A stays as it was.
  EXPECT_THROW(registry.RegisterComponents("A", {PaletteClass<TAppLockFile>("TNoSuchClass")}), EClassNotFound);
  EXPECT_EQ(registry.PageClasses("A"), (std::vector<std::string>{"TKvLockFile"}));
  registry.Clear();
  EXPECT_TRUE(registry.Pages().empty());
}

}  // namespace
}  // namespace kv
