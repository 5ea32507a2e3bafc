// Saved tables: define, fill, save, reopen through files and streams, with
// and without a password; the engine session's password search; the file
// replacement and its backup; the empty table opened through the loader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemSession.h"
#include "memtable/KvMemTable.h"
#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "platform/app/PasswordDialog.h"
#include "platform/rtl/Streams.h"
#include "tests/support/TestSupport.h"

using namespace kv;
using kvtest::ErrorOf;

namespace {

constexpr int64_t Big = int64_t{1} << 40;

std::string FileBytes(const std::string& name) {
  TMemoryStream s;
  s.LoadFromFile(name);
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

std::string LongText() {
  std::string s(8191, ' ');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string MiBBlob() {
  std::string b(1 << 20, '\0');
  std::mt19937 rng(7);
  for (size_t i = 0; i < b.size(); i += 3) b[i] = static_cast<char>(rng());  // zeros in between
  return b;
}

void DefineFields(TKvMemTable& t) {
  t.FieldDefs()->Add("ID", ftInteger);
  t.FieldDefs()->Add("BIG", ftLargeint);
  t.FieldDefs()->Add("NAME", ftString, 20);
  t.FieldDefs()->Add("TEXT", ftString, 8191);
  t.FieldDefs()->Add("AMOUNT", ftFloat);
  t.FieldDefs()->Add("AT", ftDateTime);
  t.FieldDefs()->Add("OK", ftBoolean);
  t.FieldDefs()->Add("PIC", ftBlob);
  t.FieldDefs()->Add("MEMO", ftMemo);
}

std::unique_ptr<TKvMemTable> NewTable() {
  auto t = std::make_unique<TKvMemTable>(nullptr);
  DefineFields(*t);
  return t;
}

// Three records: the edge values, one with every field empty, negative values.
void Fill(TKvMemTable& t) {
  t.Append();
  t.FieldByName("ID")->SetAsInteger(1);
  t.FieldByName("BIG")->SetAsLargeInt(Big);
  t.FieldByName("NAME")->SetAsString("twenty characters 20");
  t.FieldByName("TEXT")->SetAsString(LongText());
  t.FieldByName("AMOUNT")->SetAsFloat(1234.5);
  t.FieldByName("AT")->SetAsDateTime(TDateTime(45000.75));
  t.FieldByName("OK")->SetAsBoolean(true);
  t.FieldByName("PIC")->SetAsString(MiBBlob());
  t.FieldByName("MEMO")->SetAsString("PLAINMARKER\r\nline two");
  t.Post();
  t.Append();
  t.Post();
  t.Append();
  t.FieldByName("ID")->SetAsInteger(-7);
  t.FieldByName("BIG")->SetAsLargeInt(-Big - 1);
  t.FieldByName("AMOUNT")->SetAsFloat(-0.125);
  t.Post();
}

// Every field's value of every record, blobs as their bytes.
std::vector<std::string> Snapshot(TKvMemTable& t) {
  std::vector<std::string> out;
  t.First();
  while (!t.Eof()) {
    std::string row;
    for (TField* f : t.Fields()->List()) row += (f->IsNull() ? std::string("<null>") : f->AsString()) + '|';
    out.push_back(row);
    t.Next();
  }
  return out;
}

// Keeps the process-wide session and the dialog handlers clean around each
// test and records the message boxes.
class SavedTest : public ::testing::Test {
protected:
  kvtest::TempDir dir;
  std::vector<std::string> boxes;

  void SetUp() override {
    Reset();
    SetMessageBoxHandler([this](const std::string& text, const std::string& caption, uint32_t flags) {
      EXPECT_EQ(caption, Application().Title());
      EXPECT_EQ(flags & MB_ICONMASK, MB_ICONWARNING);
      boxes.push_back(text);
      return IDOK;
    });
  }
  void TearDown() override {
    Reset();
    SetMessageBoxHandler(nullptr);
  }
  static void Reset() {
    KvMemDB().ClearPasswords();
    KvMemDB().SetOnPassword(nullptr);
    KvMemDB().SetRetryCount(0);
    SetPasswordDialogHandler(nullptr);
  }

  // A filled table saved to a file with the password; the session forgets it.
  std::string SavedFile(const std::string& password, const std::string& name = "t.d") {
    auto t = NewTable();
    t->Open();
    Fill(*t);
    t->SetPassword(password);
    const std::string file = dir.File(name);
    t->SaveToFile(file);
    KvMemDB().ClearPasswords();
    return file;
  }
};

// --- round trips ------------------------------------------------------------------------

struct RoundTrip {
  bool file;
  const char* password;
};

TEST_F(SavedTest, DefineFillSaveReopenKeepsEveryValue) {
  for (RoundTrip rt :
       {RoundTrip{true, ""}, RoundTrip{true, "Secret"}, RoundTrip{false, ""}, RoundTrip{false, "Secret"}}) {
    SCOPED_TRACE(std::string(rt.file ? "file" : "stream") + (*rt.password ? " with password" : " plain"));
    Reset();
    auto src = NewTable();
    src->Open();
    Fill(*src);
    src->SetPassword(rt.password);
    const std::vector<std::string> before = Snapshot(*src);

    std::string image;
    TMemoryStream stream;
    const std::string file = dir.File("round.d");
    if (rt.file) {
      src->SaveToFile(file);
      image = FileBytes(file);
    } else {
      stream.WriteBuffer("prefix", 6);  // the image starts at a non-zero position
      const int32_t n = src->SaveMemStream(stream);
      EXPECT_EQ(n, stream.Size() - 6);
      image.assign(static_cast<const char*>(stream.Memory()) + 6, static_cast<size_t>(n));
      stream.WriteBuffer("after", 5);
    }
    ASSERT_GT(image.size(), size_t{1 << 20});
    EXPECT_EQ(image[4], *rt.password ? 'P' : 'S');
    EXPECT_EQ(image.find("PLAINMARKER") != std::string::npos, *rt.password == 0);

    KvMemDB().ClearPasswords();  // only the reader's own password may open it
    auto dst = std::make_unique<TKvMemTable>(nullptr);
    dst->SetPassword(rt.password);
    if (rt.file) {
      dst->LoadFromFile(file);
    } else {
      stream.SetPosition(6);
      dst->LoadFromStream(stream);
      EXPECT_EQ(stream.Position(), 6 + static_cast<int64_t>(image.size()));  // left after the image
      EXPECT_EQ(dst->LoadMode(), lmStream);
    }
    EXPECT_EQ(Snapshot(*dst), before);
    dst->First();
    EXPECT_EQ(dst->FieldByName("BIG")->AsLargeInt(), Big);
    EXPECT_EQ(dst->FieldByName("TEXT")->AsString(), LongText());
    EXPECT_EQ(dst->FieldByName("PIC")->AsString(), MiBBlob());
    EXPECT_EQ(dst->FieldByName("NAME")->AsString(), "twenty characters 20");
    EXPECT_EQ(dst->Password(), rt.password);
    EXPECT_EQ(dst->StreamSize(), rt.file ? static_cast<int32_t>(image.size()) : stream.Size());
    EXPECT_FALSE(dst->NeedToSave());
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SavedTest, ProgressGoesToOnCallbackOnSaveAndLoad) {
  auto t = NewTable();
  t->Open();
  Fill(*t);
  t->Append();
  t->FieldByName("ID")->SetAsInteger(4);
  t->Post();
  std::vector<int> percents;
  t->OnCallback = [&](TKvMemDataset*, int p) { percents.push_back(p); };
  const std::string file = dir.File("p.d");
  t->SaveToFile(file);
  EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100}));

  percents.clear();
  TKvMemTable r(nullptr);
  r.OnCallback = [&](TKvMemDataset*, int p) { percents.push_back(p); };
  r.LoadFromFile(file);
  EXPECT_EQ(percents, (std::vector<int>{25, 50, 75, 100}));
}

// --- passwords ------------------------------------------------------------------------

TEST_F(SavedTest, WrongPasswordRefusesWithoutTellingAnyPassword) {
  const std::string file = SavedFile("Secret");
  TKvMemTable t(nullptr);
  t.SetPassword("wrong");
  const std::string error = ErrorOf([&] { t.LoadFromFile(file); });
  EXPECT_EQ(error, "Error opening table: Invalid password. Table cannot be open");
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.Cursor(), nullptr);
  EXPECT_TRUE(boxes.empty());  // the headless prompt gave no password: no retry box
}

TEST_F(SavedTest, HeadlessPromptGivesNoPassword) {
  const std::string file = SavedFile("Secret");
  TKvMemTable t(nullptr);
  testing::internal::CaptureStderr();
  const std::string error = ErrorOf([&] { t.LoadFromFile(file); });
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "Error opening table: Invalid password. Table cannot be open");
  EXPECT_NE(said.find("Login password: Enter password:"), std::string::npos);
  EXPECT_EQ(said.find("Secret"), std::string::npos);
  // A replaced dialog is what the session asks when no OnPassword is set.
  int asked = 0;
  SetPasswordDialogHandler([&](const std::string& caption, const std::string& prompt, std::string& pw) {
    EXPECT_EQ(caption, "Login password");
    EXPECT_EQ(prompt, "Enter password:");
    EXPECT_TRUE(pw.empty());  // never handed a password to show
    ++asked;
    pw = "Secret";
    return true;
  });
  t.LoadFromFile(file);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(t.RecordCount(), 3);
}

TEST_F(SavedTest, RememberedPasswordOpensAndIsKeptOnceWhateverItsCase) {
  const std::string file = SavedFile("Secret");
  KvMemDB().AddPassword("another");
  KvMemDB().AddPassword("Secret");
  KvMemDB().AddPassword("SECRET");
  KvMemDB().AddPassword("");
  EXPECT_EQ(KvMemDB().PasswordCount(), 2);
  TKvMemTable t(nullptr);
  t.LoadFromFile(file);
  EXPECT_EQ(t.RecordCount(), 3);
  EXPECT_EQ(t.Password(), "Secret");  // the one the session found
  // Saving again keeps the table protected with it.
  t.SaveToFile(file);
  EXPECT_EQ(FileBytes(file)[4], 'P');
  t.Close();
  EXPECT_EQ(t.Password(), "Secret");
}

struct PromptCase {
  std::vector<std::string> answers;  // given in turn; then the handler gives up
  bool opens;
  int boxes;  // "Password is invalid. Try again" boxes
};

TEST_F(SavedTest, OnPasswordIsAskedUpToRetryCountTimes) {
  const std::string file = SavedFile("Secret");
  for (const PromptCase& pc : {PromptCase{{"nope", "Secret"}, true, 1}, PromptCase{{"a", "b", "c", "Secret"}, false, 2},
                               PromptCase{{}, false, 0}, PromptCase{{"secret"}, false, 1}}) {
    SCOPED_TRACE(pc.answers.size());
    Reset();
    boxes.clear();
    size_t next = 0;
    int asked = 0;
    KvMemDB().SetOnPassword([&](std::string& pw) {
      ++asked;
      if (next == pc.answers.size()) return false;
      pw = pc.answers[next++];
      return true;
    });
    TKvMemTable t(nullptr);
    const std::string error = ErrorOf([&] { t.LoadFromFile(file); });
    EXPECT_EQ(KvMemDB().RetryCount(), 3);  // 0 became 3 at the check
    EXPECT_EQ(static_cast<int>(boxes.size()), pc.boxes);
    for (const auto& b : boxes) EXPECT_EQ(b, "Password is invalid. Try again");
    if (pc.opens) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(t.Password(), "Secret");
      EXPECT_TRUE(KvMemDB().HasPassword("Secret"));
      EXPECT_FALSE(KvMemDB().HasPassword("nope"));
    } else {
      EXPECT_EQ(error, "Error opening table: Invalid password. Table cannot be open");
      EXPECT_EQ(KvMemDB().PasswordCount(), 0);
      EXPECT_LE(asked, 3);
    }
  }
}

TEST_F(SavedTest, ClearingThePasswordSavesPlainAndForgetsIt) {
  const std::string file = SavedFile("Secret");
  TKvMemTable t(nullptr);
  t.SetPassword("Secret");
  EXPECT_TRUE(KvMemDB().HasPassword("Secret"));
  t.LoadFromFile(file);
  int events = 0;
  t.OnNeedToSaveChange = [&](TObject*) { ++events; };
  t.SetPassword("");
  EXPECT_FALSE(KvMemDB().HasPassword("Secret"));
  EXPECT_EQ(t.ChangeCount(), 1);
  EXPECT_EQ(events, 0);
  t.ApplyLocalUpdates();  // a file table saves to its file
  EXPECT_EQ(FileBytes(file)[4], 'S');
  TKvMemTable r(nullptr);
  r.LoadFromFile(file);
  EXPECT_EQ(r.RecordCount(), 3);
}

TEST_F(SavedTest, TablesOnManyThreadsOpenProtectedImages) {
  auto src = NewTable();
  src->Open();
  Fill(*src);
  src->SetPassword("Secret");
  TMemoryStream image;
  src->SaveMemStream(image);
  KvMemDB().ClearPasswords();
  const std::string bytes(static_cast<const char*>(image.Memory()), static_cast<size_t>(image.Size()));
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 5; ++i) {
        // Half the tables know the password, half rely on the session's list.
        TKvMemTable t(nullptr);
        if ((k + i) % 2 == 0) t.SetPassword("Secret");
        KvMemDB().AddPassword("other" + std::to_string(k));
        TMemoryStream s;
        s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        s.SetPosition(0);
        try {
          t.LoadFromStream(s);
          if (t.RecordCount() == 3) ++opened;
        } catch (const Exception&) {
          // only when no table has given the password to the session yet
        }
        KvMemDB().DeletePassword("other" + std::to_string(k));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(opened.load(), 10);  // every table that was given the password
}

// --- files ------------------------------------------------------------------------

TEST_F(SavedTest, CrashBeforeTheRenameLeavesThePreviousFile) {
  const std::string file = SavedFile("");
  const std::string before = FileBytes(file);
  TKvMemTable t(nullptr);
  t.LoadFromFile(file);
  t.Append();
  t.FieldByName("ID")->SetAsInteger(99);
  t.Post();
  std::string temp;
  t.OnBeforeRename = [&](const std::string& name) {
    temp = name;
    EXPECT_EQ(FileBytes(file), before);  // the new image is complete beside it
    EXPECT_GT(std::filesystem::file_size(name), before.size());
    throw EAbort("power failure");
  };
  EXPECT_EQ(ErrorOf([&] { t.ApplyLocalUpdates(); }), "power failure");
  EXPECT_EQ(FileBytes(file), before);
  EXPECT_FALSE(temp.empty());
  EXPECT_FALSE(std::filesystem::exists(temp));
  // Once the save goes through, the backup keeps the previous content.
  t.OnBeforeRename = nullptr;
  t.SetSaveOptions(TKvMemSaveOptions{savAutoBackup});
  t.ApplyLocalUpdates();
  EXPECT_EQ(FileBytes(dir.File("t.~d")), before);
  TKvMemTable r(nullptr);
  r.LoadFromFile(file);
  EXPECT_EQ(r.RecordCount(), 4);
}

TEST_F(SavedTest, SaveSortedOnIndexRewritesTheStoreOrder) {
  auto t = NewTable();
  t->Open();
  Fill(*t);
  t->SetIndexFieldNames("ID");
  t->SetSaveOptions(TKvMemSaveOptions{savSortOnIndex});
  const std::string file = dir.File("sorted.d");
  t->SaveToFile(file);
  TKvMemTable r(nullptr);
  r.LoadFromFile(file);
  std::string ids;
  for (r.First(); !r.Eof(); r.Next()) ids += r.FieldByName("ID")->AsString() + ",";
  EXPECT_EQ(ids, "-7,0,1,");
}

TEST_F(SavedTest, FileErrorsNameTheFile) {
  TKvMemTable t(nullptr);
  EXPECT_EQ(ErrorOf([&] { t.LoadFromFile(dir.File("none.d")); }), "Error opening file " + dir.File("none.d"));
  EXPECT_FALSE(t.Active());
  t.SetLoadMode(lmStream);
  EXPECT_EQ(ErrorOf([&] { t.Open(); }), "Loading stream is not assigned");
  TKvMemTable n(nullptr);
  EXPECT_EQ(ErrorOf([&] { n.CreateTable(); }), "Error creating table (no field descriptions)");
  DefineFields(n);
  EXPECT_EQ(ErrorOf([&] { n.CreateTable(); }), "Error opening file ");
  n.Open();
  EXPECT_EQ(ErrorOf([&] { n.CreateTable(); }).empty(), false);  // only on a closed table
}

TEST_F(SavedTest, ErrorsOfTheImageOpenOrAreIgnoredWithAWarning) {
  auto src = NewTable();
  src->Open();
  Fill(*src);
  TMemoryStream image;
  src->SaveMemStream(image);
  image.SetSize(image.Size() - 3);  // cut inside the last record
  for (bool ignore : {false, true}) {
    SCOPED_TRACE(ignore);
    boxes.clear();
    TKvMemTable t(nullptr);
    t.SetIgnoreLoadErrors(ignore);
    image.SetPosition(0);
    const std::string error = ErrorOf([&] { t.LoadFromStream(image); });
    if (ignore) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(t.RecordCount(), 2);
      EXPECT_EQ(boxes, std::vector<std::string>{"Unexpected end of buffer"});
    } else {
      EXPECT_EQ(error, "Error opening table: Unexpected end of buffer");
      EXPECT_FALSE(t.Active());
      EXPECT_TRUE(boxes.empty());
    }
  }
}

TEST_F(SavedTest, ReloadOfAFileWithOtherFieldsKeepsTheOpenFields) {
  const std::string file = SavedFile("");
  TKvMemTable t(nullptr);
  t.LoadFromFile(file);
  TKvMemTable other(nullptr);
  other.FieldDefs()->Add("X", ftString, 300);
  other.SetFileName(file);
  other.CreateTable();
  EXPECT_EQ(ErrorOf([&] { t.Refresh(); }), "Error opening table: the saved table has other fields than the open one");
  ASSERT_TRUE(t.Active());
  EXPECT_EQ(t.Cursor()->GetFieldCount(), 9);
  EXPECT_EQ(t.Cursor()->GetRecordCount(), 0);
  t.Append();
  t.FieldByName("TEXT")->SetAsString("still usable");
  t.Post();
  EXPECT_EQ(t.FieldByName("TEXT")->AsString(), "still usable");
}

// --- loaded records ----------------------------------------------------------------------

// The same changes on any table: edits of texts and blobs (longer, shorter,
// emptied), a cancelled edit, deletes, an append; `other` (a clone, or the
// table itself) makes some of them.
void ChangeLoaded(TKvMemTable& t, TKvMemTable& other) {
  t.First();
  t.Edit();
  t.FieldByName("NAME")->SetAsString("renamed");
  t.FieldByName("TEXT")->SetAsString("short now");
  t.FieldByName("PIC")->SetAsString("tiny");
  t.FieldByName("MEMO")->SetAsString(std::string(20000, 'x'));
  t.Post();
  t.Next();
  t.Edit();
  t.FieldByName("TEXT")->SetAsString("never posted");
  t.Cancel();
  t.Next();
  t.Delete();
  ASSERT_TRUE(other.Locate("ID", 150, {}));
  other.Edit();
  other.FieldByName("TEXT")->SetAsString(LongText());
  other.FieldByName("MEMO")->Clear();
  other.Post();
  ASSERT_TRUE(other.Locate("ID", 151, {}));
  other.Delete();
  t.Append();
  t.FieldByName("ID")->SetAsInteger(99999);
  t.FieldByName("TEXT")->SetAsString("appended");
  t.Post();
}

// A loaded table's records behave as any other's: edited, reverted,
// deleted, cancelled as a whole, through a clone on the same records,
// refreshed, saved again, reopened and freed (the sanitizer build catches a
// record or text given back the wrong way).
TEST_F(SavedTest, LoadedRecordsAreEditedDeletedCancelledAndFreedLikeAnyOther) {
  for (const char* password : {"", "Secret"}) {
    SCOPED_TRACE(*password ? "with password" : "plain");
    Reset();
    auto src = NewTable();
    src->Open();
    Fill(*src);
    // Enough records for several pages, texts of many lengths.
    for (int i = 0; i < 3000; ++i) {
      src->Append();
      src->FieldByName("ID")->SetAsInteger(100 + i);
      src->FieldByName("NAME")->SetAsString(std::string(static_cast<size_t>(i % 21), 'n'));
      src->FieldByName("TEXT")->SetAsString(std::string(static_cast<size_t>(i % 300), static_cast<char>('a' + i % 26)));
      if (i % 7 != 0) src->FieldByName("MEMO")->SetAsString(std::string(static_cast<size_t>(i % 50), 'm'));
      if (i % 500 == 0) src->FieldByName("PIC")->SetAsString(std::string(static_cast<size_t>(i * 40), 'p'));
      src->Post();
    }
    src->SetPassword(password);
    const std::string file = dir.File("pages.d");
    src->SaveToFile(file);
    KvMemDB().ClearPasswords();

    auto dst = std::make_unique<TKvMemTable>(nullptr);
    dst->SetPassword(password);
    dst->LoadFromFile(file);
    const std::vector<std::string> loaded = Snapshot(*dst);
    ASSERT_EQ(loaded, Snapshot(*src));
    auto clone = std::make_unique<TKvMemTable>(nullptr);
    clone->SetCloneDS(dst.get());
    clone->Open();

    ChangeLoaded(*src, *src);
    ChangeLoaded(*dst, *clone);
    const std::vector<std::string> changed = Snapshot(*src);
    EXPECT_EQ(Snapshot(*dst), changed);
    EXPECT_EQ(Snapshot(*clone), changed);

    // One record back to its loaded values, then every change undone.
    ASSERT_TRUE(dst->Locate("ID", 150, {}));
    dst->RevertRecord();
    EXPECT_EQ(dst->FieldByName("TEXT")->AsString(), std::string(50, 'y'));
    dst->CancelUpdates();
    EXPECT_EQ(Snapshot(*dst), loaded);
    clone->Refresh();
    EXPECT_EQ(Snapshot(*clone), loaded);
    dst->Refresh();
    EXPECT_EQ(Snapshot(*dst), loaded);

    // Changed again and saved: the image reads back as the changed table.
    ChangeLoaded(*dst, *clone);
    const std::string again = dir.File("again.d");
    dst->SaveToFile(again);
    auto reread = std::make_unique<TKvMemTable>(nullptr);
    reread->SetPassword(password);
    reread->LoadFromFile(again);
    EXPECT_EQ(Snapshot(*reread), changed);
    reread.reset();

    // Changes committed (deleted records go), then closed and reopened from
    // the first file, freed with the clone still on it.
    dst->CommitUpdates();
    EXPECT_EQ(Snapshot(*dst), changed);
    clone->Close();
    dst->Close();
    dst->Open();
    EXPECT_EQ(Snapshot(*dst), loaded);
    clone->Open();
    EXPECT_EQ(Snapshot(*clone), loaded);
    dst.reset();
    EXPECT_FALSE(clone->Active());
  }
  EXPECT_TRUE(boxes.empty());
}

// An empty image and a load that fails half way leave a table that takes new
// records; a file stream is left right after the image.
TEST_F(SavedTest, EmptyAndCutImagesLeaveUsableTables) {
  auto src = NewTable();
  src->Open();
  const std::string empty = dir.File("empty.d");
  src->SaveToFile(empty);
  auto t = std::make_unique<TKvMemTable>(nullptr);
  t->LoadFromFile(empty);
  EXPECT_TRUE(t->IsEmpty());
  t->Append();
  t->FieldByName("TEXT")->SetAsString("first");
  t->Post();
  EXPECT_EQ(Snapshot(*t).size(), 1u);

  // The third record cut off: kept with a warning under IgnoreLoadErrors.
  Fill(*src);
  const std::string full = dir.File("full.d");
  src->SaveToFile(full);
  std::string bytes = FileBytes(full);
  bytes.resize(bytes.size() - 3);
  const std::string cut = dir.File("cut.d");
  {
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    s.SaveToFile(cut);
  }
  // From a file stream, which the loader reads in pieces: left right after the image.
  {
    std::string bytes2 = FileBytes(full) + "after";
    TMemoryStream s;
    s.WriteBuffer(bytes2.data(), static_cast<int64_t>(bytes2.size()));
    s.SaveToFile(dir.File("trail.d"));
    TFileStream f(dir.File("trail.d"), fmOpenRead);
    TKvMemTable v(nullptr);
    v.LoadFromStream(f);
    EXPECT_EQ(f.Position(), static_cast<int64_t>(bytes2.size() - 5));
    EXPECT_EQ(Snapshot(v), Snapshot(*src));
  }

  auto u = std::make_unique<TKvMemTable>(nullptr);
  u->SetIgnoreLoadErrors(true);
  u->LoadFromFile(cut);
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(Snapshot(*u).size(), 2u);
  u->First();
  u->Edit();
  u->FieldByName("TEXT")->SetAsString("edited");
  u->Post();
  u->Last();
  u->Delete();
  u->CommitUpdates();
  EXPECT_EQ(Snapshot(*u).size(), 1u);
}

// --- empty tables ------------------------------------------------------------------------

TEST_F(SavedTest, EmptyTableOpensThroughTheLoaderAndCreatesItsFile) {
  auto t = NewTable();
  t->Open();
  const std::string layout = TKvMemTable::PrepareLayoutStr(*t->FieldDefs());
  EXPECT_EQ(t->StreamSize(), 17 + static_cast<int32_t>(layout.size()));
  EXPECT_EQ(t->GetStreamSize(), 17 + static_cast<int64_t>(layout.size()));
  EXPECT_EQ(t->Cursor()->Layout(), layout);
  t->Close();
  EXPECT_EQ(ErrorOf([&] { (void)t->GetStreamSize(); }).empty(), false);

  // CreateTable writes the empty image (protected with a password) and stays closed.
  t->SetFileName(dir.File("new.d"));
  t->SetPassword("Secret");
  t->CreateTable();
  EXPECT_FALSE(t->Active());
  const std::string bytes = FileBytes(dir.File("new.d"));
  EXPECT_EQ(bytes.size(), 57 + layout.size());
  EXPECT_EQ(bytes[4], 'P');
  t->Open();  // lmFile: an empty table with the defined fields
  EXPECT_EQ(t->LoadMode(), lmFile);
  EXPECT_TRUE(t->IsEmpty());
  EXPECT_EQ(t->Fields()->Count(), 9);
  EXPECT_EQ(t->FieldByName("TEXT")->Size(), 8191);
}

}  // namespace
