#pragma once
// The client side of a dataset that a server publishes under a cursor name:
// it speaks the cursor commands through a request and holds one window of
// rows (ReadAhead of them, 30 by default). A row outside the window costs
// one "ds_record" round trip that centres a new window on it.
//
// Rows are Variant arrays, one element per field in the provider's field
// order (FIELDS of the "ds_open" reply). Blob fields carry their display
// text; BlobValue fetches a blob's content.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/KvParams.h"
#include "core/ValueList.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/Variant.h"

namespace kv {

class TCustomRequest;
class TmList;

inline constexpr const char* SVirtualListClosed = "Can not perform on closed state";

class TkvVirtualList : public TObject {
public:
  TkvVirtualList();
  ~TkvVirtualList() override;
  std::string ClassName() const override { return "TkvVirtualList"; }

  bool Active() const { return active_; }
  // True sends "ds_open" and fetches the first window; False sends
  // "ds_close" without waiting while the request is connected.
  void SetActive(bool Value);

  // Window moves, each one fetch.
  void FirstPage();
  void GotoLast();   // the last ReadAhead rows
  void LastPage();   // GotoLast unless at the end already
  void NextPage();   // one row on, unless at the end
  void Priorpage();  // one row back, unless at the beginning
  // "ds_refresh", then the current window again.
  void Refresh();

  // The row RowNo (0-based); a row outside the window fetches a window
  // centred on it.
  void GetValue(int32_t RowNo, Variant& Row);
  Variant FieldValue(const std::string& FieldName, int32_t RowNo);
  // The content of a blob field of row RowNo, written to Stream.
  void BlobValue(const std::string& FieldName, int32_t RowNo, TStream& Stream);

  int32_t Count() const { return window_.Count(); }  // rows in the window
  int32_t FieldCount() const { return static_cast<int32_t>(fieldNames_.size()); }
  const std::string& Fields(int32_t Index) const;
  // Position of a field name (ASCII case ignored), -1 when absent.
  int32_t IndexOfField(const std::string& FieldName) const;
  bool HasAll() const { return recordCount_ != -1 && Count() >= recordCount_; }
  bool IsEOF(int32_t RowNo) const { return recordCount_ != -1 && RowNo >= recordCount_ - 1; }
  bool isBOF(int32_t RowNo) const { return RowNo == windowStart_; }
  int32_t LastRecNo() const { return recordCount_ - 1; }
  // Whether row RowNo exists; while the count is unknown a row outside the
  // window is fetched to find out.
  bool RowExists(int32_t RowNo);
  void CheckActive() const;

  int32_t RecordCount() const { return recordCount_; }
  int32_t WindowStart() const { return windowStart_; }
  int32_t HighestSeen() const { return highestSeen_; }
  bool AtEnd() const { return atEnd_; }
  bool AtBegin() const { return atBegin_; }

  const std::string& dsName() const { return dsName_; }
  void SetdsName(const std::string& Value) { dsName_ = Value; }
  int32_t ReadAhead() const { return readAhead_; }
  void SetReadAhead(int32_t Value) { readAhead_ = Value; }
  bool PageMode() const { return pageMode_; }
  void SetPageMode(bool Value) { pageMode_ = Value; }
  TCustomRequest* Request() const { return request_; }
  // Clears the field names and marks the list inactive, sending nothing.
  void SetRequest(TCustomRequest* Value);
  // The owning dataset's parameters, sent as PARAMS (not owned).
  void SetParams(TkvParams* Value) { params_ = Value; }

private:
  // Sends one command with a new ID and the cursor name; fill adds items.
  bool Command(const char* Type, const std::function<void(TmList&)>& Fill, TmList* Reply);
  // The request's LastError as the platform's exception, unless silent.
  void Fail();
  bool Silent() const;
  void DoReadAhead();
  // Centres a window on RowNo and fetches it.
  void FetchAround(int32_t RowNo);

  bool active_ = false;
  TValueList window_;
  int32_t windowStart_ = 0;
  std::string dsName_;
  TCustomRequest* request_ = nullptr;
  std::vector<std::string> fieldNames_;
  int32_t recordCount_ = -1;
  int32_t readAhead_ = 30;
  bool pageMode_ = false;
  bool atEnd_ = false;
  bool atBegin_ = false;
  int32_t highestSeen_ = 0;
  bool incremental_ = false;
  TkvParams* params_ = nullptr;
};

}  // namespace kv
