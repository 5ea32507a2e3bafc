#pragma once
// The paging and server-side settings of one client dataset: which page of
// how many rows to fetch, whether blobs come along, the filter the server
// applies and the server-side index of a table open. TotalCount is written
// by the dataset from each reply.
#include <cstdint>
#include <string>

#include "platform/classes/Persistent.h"
#include "platform/db/DataSet.h"

namespace kv {

class TkvCustomServerView : public TPersistent {
public:
  explicit TkvCustomServerView(TPersistent* AOwner) : owner_(AOwner) {}
  std::string ClassName() const override { return "TkvCustomServerView"; }
  TPersistent* GetOwner() const override { return owner_; }

  // From another server view: every setting but PageCount and TotalCount;
  // any other source raises the assign error.
  void Assign(TPersistent* Source) override;

  // 1-based from the start, negative from the end, 0 for no paging.
  int32_t Page() const { return page_; }
  void SetPage(int32_t Value) { page_ = Value; }
  bool ReadBlob() const { return readBlob_; }
  void SetReadBlob(bool Value) { readBlob_ = Value; }
  // Rows per page; 0 fetches every row.
  int32_t ReadCount() const { return readCount_; }
  void SetReadCount(int32_t Value) { readCount_ = Value; }
  const std::string& Filter() const { return filter_; }
  void SetFilter(const std::string& Value) { filter_ = Value; }
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool Value) { filtered_ = Value; }
  TFilterOptions FilterOptions() const { return filterOptions_; }
  void SetFilterOptions(TFilterOptions Value) { filterOptions_ = Value; }
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& Value) { indexFieldNames_ = Value; }
  // 0 unless paging (ReadCount >= 1 and Page not 0); else the pages that
  // TotalCount fills. Read-only: the setter does nothing.
  uint32_t PageCount() const;
  void SetPageCount(uint32_t) {}
  // The server's record count with the last page; only the dataset writes it.
  uint32_t TotalCount() const { return totalCount_; }
  void SetTotalCount(uint32_t) {}
  void StoreTotalCount(uint32_t Value) { totalCount_ = Value; }

  // The server filter is sent only when switched on and not empty.
  bool SendsFilter() const { return filtered_ && !filter_.empty(); }

private:
  TPersistent* owner_;
  int32_t page_ = 0;
  bool readBlob_ = true;
  int32_t readCount_ = 0;
  std::string filter_;
  bool filtered_ = false;
  TFilterOptions filterOptions_;
  std::string indexFieldNames_;
  uint32_t totalCount_ = 0;
};

class TkvServerView : public TkvCustomServerView {
public:
  using TkvCustomServerView::TkvCustomServerView;
  std::string ClassName() const override { return "TkvServerView"; }
};

}  // namespace kv
