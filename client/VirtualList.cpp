/*
 * Reads a server-side dataset through a request and keeps one contiguous window of its rows in
 * memory. Opening stores the field names and fetches the first window; each later move sets
 * windowStart_ and calls DoReadAhead, which replaces the rows and updates the count and the end
 * flags. GetValue and RowExists fetch on demand, so a plain read can cost a round trip. A record
 * count of -1 means unknown, and a window start of -1 asks for the last rows.
 */
#include "client/VirtualList.h"

#include <algorithm>
#include <optional>

#include "client/Request.h"
#include "core/MessageList.h"
#include "platform/app/Screen.h"
#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ScopeExit.h"

namespace kv {

TkvVirtualList::TkvVirtualList() = default;

TkvVirtualList::~TkvVirtualList() = default;

void TkvVirtualList::CheckActive() const {
  if (!active_) throw Exception(SVirtualListClosed);
}

bool TkvVirtualList::Silent() const { return request_ && request_->HasOption(doSilentException); }

// Returns normally when the request is set to silent, so the caller must return after it without
// using the reply. Without a request it throws the closed-state message.
void TkvVirtualList::Fail() {
  if (!Silent()) throw Exception(request_ ? request_->LastError() : std::string(SVirtualListClosed));
}

void TkvVirtualList::SetRequest(TCustomRequest* Value) {
  request_ = Value;
  fieldNames_.clear();
  active_ = false;
}

const std::string& TkvVirtualList::Fields(int32_t Index) const {
  if (Index < 0 || Index >= FieldCount()) throw EListError(Format("List index out of bounds (%d)", Index));
  return fieldNames_[static_cast<size_t>(Index)];
}

int32_t TkvVirtualList::IndexOfField(const std::string& FieldName) const {
  for (size_t i = 0; i < fieldNames_.size(); ++i)
    if (SameText(fieldNames_[i], FieldName)) return static_cast<int32_t>(i);
  return -1;
}

// The request's own list is reused, so it is cleared first and filled only inside the scope below.
// Returns false without a request; Fill may be null, as in Refresh.
bool TkvVirtualList::Command(const char* Type, const std::function<void(TmList&)>& Fill, TmList* Reply) {
  if (!request_) return false;
  // The request lock spans filling the list and the wait for its reply.
  std::optional<TRequestScope> scope;
  if (auto* socket = dynamic_cast<TSocketRequest*>(request_)) scope.emplace(*socket);
  TmList& list = *request_->RequestList();
  list.Clear();
  const int32_t id = request_->NewID();
  list.WriteInteger("ID", id);
  list.WriteString("TYPE", Type);
  list.WriteString("SQL", dsName_);
  if (Fill) Fill(list);
  return request_->SendAndWait(Reply, id, 0);
}

void TkvVirtualList::SetActive(bool Value) {
  if (Value == active_) return;
  if (!Value) {
    active_ = false;
    window_.Clear();
    if (request_ && request_->Connected()) {
      TmList list(request_);
      list.WriteInteger("ID", request_->NewID());
      list.WriteString("TYPE", "ds_close");
      list.WriteString("SQL", dsName_);
      request_->SendData(list);
    }
    return;
  }
  fieldNames_.clear();
  window_.Clear();
  windowStart_ = 0;
  recordCount_ = -1;
  highestSeen_ = 0;
  TmList reply;
  const bool ok = Command(
      "ds_open",
      [this](TmList& l) {
        l.WriteBoolean("MODE", pageMode_);
        l.WriteBoolean("INCREMNT", incremental_);
        if (params_ && params_->Count() > 0) params_->AddToTmList("PARAMS", l);
      },
      &reply);
  if (!ok) {
    if (!request_) throw Exception(SVirtualListClosed);
    Fail();
    return;
  }
  recordCount_ = reply.ReadInteger("RECCNT", -1);
  atEnd_ = reply.ReadBoolean("EOF", false);
  atBegin_ = reply.ReadBoolean("BOF", false);
  const std::string fields = reply.ReadString("FIELDS", "");
  // Splits at line feeds and drops a carriage return before them: "ID\r\nNAME\r\n" gives ID and
  // NAME, with no empty name at the end. An empty line in between stays as an empty name, so later
  // names keep their row positions.
  for (size_t pos = 0; pos < fields.size();) {
    size_t end = fields.find('\n', pos);
    if (end == std::string::npos) end = fields.size();
    std::string name = fields.substr(pos, end - pos);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    fieldNames_.push_back(std::move(name));
    pos = end + 1;
  }
  active_ = true;
  DoReadAhead();
}

// The caller sets windowStart_ first. The old rows are dropped before the request, so a failed
// fetch leaves an empty window.
void TkvVirtualList::DoReadAhead() {
  window_.Clear();
  // No wait cursor shows while a window is fetched.
  auto* socket = dynamic_cast<TSocketRequest*>(request_);
  const int16_t savedCursor = socket ? static_cast<int16_t>(socket->WaitCursor()) : int16_t{crDefault};
  if (socket) socket->SetWaitCursor(crDefault);
  TScopeExit restore{[&] {
    if (socket) socket->SetWaitCursor(savedCursor);
  }};
  TmList reply;
  const bool ok = Command(
      "ds_record",
      [this](TmList& l) {
        l.WriteInteger("COUNT", 0);
        l.WriteInteger("RECNO", windowStart_);
        l.WriteInteger("READCOUNT", readAhead_);
      },
      &reply);
  if (!ok) return Fail();
  // Never more rows than the reply has items, whatever READCOUNT claims.
  const int32_t rows = std::clamp(reply.ReadInteger("READCOUNT", 0), 0, reply.Count());
  for (int32_t i = 0; i < rows; ++i) window_.Add(reply.ReadArray(std::to_string(i), Variant::Null()));
  atEnd_ = reply.ReadBoolean("EOF", false);
  atBegin_ = reply.ReadBoolean("BOF", false);
  recordCount_ = reply.ReadInteger("RECCNT", -1);
  // After a request for the last rows the start comes from the reply: 105 records and 30 rows give
  // 75. With an unknown count, a window at 60 that reaches the end after 12 rows sets the count to
  // 72.
  if (windowStart_ == -1 && atEnd_) {
    windowStart_ = std::max(0, recordCount_ - rows);
  } else if (recordCount_ == -1) {
    // Rows that end at the end tell the count.
    if (atEnd_ && windowStart_ >= 0) recordCount_ = windowStart_ + rows;
    highestSeen_ = std::max(highestSeen_, windowStart_ + rows);
  }
}

void TkvVirtualList::FetchAround(int32_t RowNo) {
  // With a ReadAhead of 30, row 100 gives a start of 86 and a window of 86 to 115. A known count
  // of 105 pulls the start back to 75, which keeps the window full. Row 13 would give -1, the code
  // for the last rows, so the start is raised to 0.
  int32_t start = RowNo - readAhead_ / 2 + 1;
  if (recordCount_ != -1) start = std::min(start, recordCount_ - readAhead_);
  windowStart_ = std::max(start, 0);
  DoReadAhead();
}

void TkvVirtualList::GetValue(int32_t RowNo, Variant& Row) {
  CheckActive();
  // In page mode RowNo counts from the start of the window, and no fetch happens.
  if (pageMode_) {
    Row = window_.GetItems(RowNo);
    return;
  }
  if (RowNo < windowStart_ || RowNo >= windowStart_ + Count()) FetchAround(RowNo);
  Row = window_.GetItems(RowNo - windowStart_);
}

// A known count settles the answer without a fetch. Otherwise the call may move the window, which
// changes what Count and WindowStart return.
bool TkvVirtualList::RowExists(int32_t RowNo) {
  CheckActive();
  if (RowNo < 0) return false;
  if (recordCount_ != -1) return RowNo < recordCount_;
  if (pageMode_) return RowNo < Count();
  if (RowNo >= windowStart_ && RowNo < windowStart_ + Count()) return true;
  FetchAround(RowNo);
  return RowNo >= windowStart_ && RowNo < windowStart_ + Count();
}

Variant TkvVirtualList::FieldValue(const std::string& FieldName, int32_t RowNo) {
  try {
    Variant row;
    GetValue(RowNo, row);
    const int32_t i = IndexOfField(FieldName);
    if (i < 0) throw EListError(Format("List index out of bounds (%d)", i));
    return row.GetElement(row.LowBound() + i);
  } catch (...) {
    // Replaces the first error with the position: row 5 of NAME, with 30 rows held and 105
    // records, reads ":5NAME 30 : row = 5 : 105".
    throw Exception(":" + std::to_string(RowNo) + FieldName + " " + std::to_string(Count()) +
                    " : row = " + std::to_string(RowNo) + " : " + std::to_string(recordCount_));
  }
}

void TkvVirtualList::BlobValue(const std::string& FieldName, int32_t RowNo, TStream& Stream) {
  CheckActive();
  TmList reply;
  const bool ok = Command(
      "ds_blob",
      [&](TmList& l) {
        l.WriteInteger("RECNO", RowNo);
        l.WriteString("FIELD", FieldName);
      },
      &reply);
  if (!ok) return Fail();
  reply.ReadStream("DATA", Stream);
}

void TkvVirtualList::FirstPage() {
  CheckActive();
  windowStart_ = 0;
  DoReadAhead();
}

void TkvVirtualList::GotoLast() {
  CheckActive();
  windowStart_ = -1;
  DoReadAhead();
}

void TkvVirtualList::LastPage() {
  CheckActive();
  if (atEnd_) return;
  GotoLast();
}

void TkvVirtualList::NextPage() {
  CheckActive();
  if (atEnd_) return;
  ++windowStart_;
  DoReadAhead();
}

void TkvVirtualList::Priorpage() {
  CheckActive();
  // The test against 0 keeps the start from reaching -1, which would fetch the last rows instead.
  if (atBegin_ || windowStart_ <= 0) return;
  --windowStart_;
  DoReadAhead();
}

void TkvVirtualList::Refresh() {
  CheckActive();
  TmList reply;
  if (!Command("ds_refresh", nullptr, &reply)) return Fail();
  recordCount_ = reply.ReadInteger("RECCNT", -1);
  highestSeen_ = 0;
  DoReadAhead();
}

}  // namespace kv
