// TKvMemDataset: loading and saving the table image, and the table password.
#include <algorithm>
#include <limits>
#include <vector>

#include "memtable/KvMemConst.h"
#include "memtable/KvMemDataset.h"
#include "memtable/KvMemDatabase.h"
#include "memtable/KvMemLayout.h"
#include "memtable/KvMemSession.h"
#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "platform/db/DBConsts.h"

namespace kv {

namespace {

// Told when a reload brings other fields than the open dataset has bound.
constexpr const char* SImageOtherFields = "the saved table has other fields than the open one";

// What bound fields and record buffers depend on.
struct FieldShape {
  TKvMemFieldType type;
  int32_t offset;
  uint16_t size, length;
  bool operator==(const FieldShape&) const = default;
};

std::vector<FieldShape> ShapeOf(const TKvMemCursor& c) {
  std::vector<FieldShape> shape;
  for (const auto& f : c.FieldInfos()) shape.push_back({f->FieldType, f->Offset, f->Size, f->Length});
  return shape;
}

std::string LayoutOf(const TKvMemCursor& c) {
  if (!c.Layout().empty()) return c.Layout();
  std::string text;
  for (const auto& f : c.FieldInfos()) text += LayoutEntry(f->Name, f->FieldType, f->Length, f->TableName);
  return text + RecordSeparator;
}

}  // namespace

// --- password ----------------------------------------------------------------------------

const std::string& TKvMemDataset::GetPassword() const { return cursor_ ? cursor_->Password() : password_; }

void TKvMemDataset::SetPassword(const std::string& Value) {
  std::string old = GetPassword();
  if (!Value.empty()) KvMemDB().AddPassword(Value);
  else if (!old.empty()) KvMemDB().DeletePassword(old);
  WipeString(old);
  WipeString(password_);
  password_ = Value;
  if (Active() && cursor_) {
    cursor_->SetPassword(Value);
    // Counted without the event; the first change still joins the database's updated list.
    if (changeCount_++ == 0 && database_) database_->AddUpdated(this);
  }
}

// --- saving ------------------------------------------------------------------------------

void TKvMemDataset::SaveToFile(const std::string& FileName) {
  if (cursor_) SaveCursorToFile(*cursor_, FileName);
}

void TKvMemDataset::SaveCursorToFile(TKvMemCursor& Cursor, const std::string& FileName) {
  Cursor.SaveToFile(FileName, saveOptions_, indexFieldNames_, sortOptions_.Contains(vsoCaseInsensitive), this,
                    OnBeforeRename);
}

int32_t TKvMemDataset::SaveMemStream(TStream& Stream) { return cursor_ ? cursor_->SaveToStream(Stream, this) : 0; }

int64_t TKvMemDataset::GetStreamSize() const {
  CheckActive();
  return cursor_->CalcStreamSize();
}

// --- loading -----------------------------------------------------------------------------

void TKvMemDataset::RecordsAdded() {
  if (changeCount_ == 0) IncChangeCount();
  ReloadVisible();
  CursorChanged();
}

void TKvMemDataset::InternalLoad(TStream& Stream, bool KeepPosition) {
  const bool reload = OwnsCursor();  // a reload keeps the cursor object, which clones may share
  std::string oldLayout;
  int32_t oldFieldCount = 0;
  std::vector<FieldShape> oldShape;
  if (reload) {
    oldLayout = LayoutOf(*cursor_);
    oldFieldCount = cursor_->GetFieldCount();
    oldShape = ShapeOf(*cursor_);
    cursor_->Clear(true);
  } else {
    SetOwnedCursor(std::make_unique<TKvMemCursor>());
    cursor_->SetPassword(password_);
  }
  TKvMemCursor& c = *cursor_;
  c.SetIgnoreLoadErrors(ignoreLoadErrors_);
  c.OnCheckPassword = [](TProtectionBlock& Block, std::string& Password) {
    return KvMemDB().CheckPassw(Block, Password);
  };
  visibleRecords_.clear();
  streamSize_ = static_cast<int32_t>(std::min<int64_t>(Stream.Size(), std::numeric_limits<int32_t>::max()));
  if (!KeepPosition) Stream.SetPosition(0);

  // A failed open frees its new cursor; a failed reload leaves the shared
  // cursor empty with the fields that the datasets on it have bound.
  auto undo = [&] {
    currentIndex_ = -1;
    if (!reload) {
      ReleaseCursor();
      return;
    }
    c.Clear(true);
    c.SetLayout(oldLayout);
    c.SetFieldCount(oldFieldCount);
    std::string ignored;
    c.InitFieldDefs(ignored);
  };
  std::string error;
  bool ok = false;
  try {
    ok = c.LoadFromStream(Stream, error);
    // Bound fields and record buffers keep their offsets while open.
    if (ok && reload && Active() && ShapeOf(c) != oldShape) {
      ok = false;
      error = SImageOtherFields;
    }
  } catch (...) {
    undo();
    throw;
  }
  if (!ok) {
    undo();
    DatabaseError(_V_OPENTABLE + error, this);
  }
  if (password_ != c.Password()) {
    WipeString(password_);
    password_ = c.Password();
  }
  if (!error.empty() && ignoreLoadErrors_) MessageBox(error, Application().Title(), MB_ICONWARNING | MB_OK);
}

}  // namespace kv
