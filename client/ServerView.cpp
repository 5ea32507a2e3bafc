/*
 * Copies paging, filter and index settings between server views, derives the page count from the
 * total the dataset stored, and registers both view classes during static initialisation.
 */
#include "client/ServerView.h"

#include "platform/classes/PropertyRegistry.h"

namespace kv {

void TkvCustomServerView::Assign(TPersistent* Source) {
  auto* s = dynamic_cast<TkvCustomServerView*>(Source);
  if (!s) return TPersistent::Assign(Source);
  page_ = s->page_;
  readBlob_ = s->readBlob_;
  readCount_ = s->readCount_;
  filter_ = s->filter_;
  filtered_ = s->filtered_;
  filterOptions_ = s->filterOptions_;
  indexFieldNames_ = s->indexFieldNames_;
}

uint32_t TkvCustomServerView::PageCount() const {
  if (readCount_ < 1 || page_ == 0) return 0;
  const auto per = static_cast<uint32_t>(readCount_);
  // Rounds up: 101 rows at 25 a page give 4 full pages and a remainder, so 5; 100 rows give 4.
  // Testing the remainder avoids adding to totalCount_, which could overflow near the top of its
  // range.
  return totalCount_ / per + (totalCount_ % per != 0 ? 1 : 0);
}

namespace {
[[maybe_unused]] const bool serverViewRegistered = [] {
  RegisterClass<TkvCustomServerView>("TkvCustomServerView", "TPersistent")
      .Int("Page", &TkvCustomServerView::Page, &TkvCustomServerView::SetPage)
      .Bool("ReadBlob", &TkvCustomServerView::ReadBlob, &TkvCustomServerView::SetReadBlob, true)
      .Int("ReadCount", &TkvCustomServerView::ReadCount, &TkvCustomServerView::SetReadCount)
      .String("Filter", &TkvCustomServerView::Filter, &TkvCustomServerView::SetFilter)
      .Bool("Filtered", &TkvCustomServerView::Filtered, &TkvCustomServerView::SetFiltered)
      .String("IndexFieldNames", &TkvCustomServerView::IndexFieldNames, &TkvCustomServerView::SetIndexFieldNames);
  RegisterClass<TkvServerView>("TkvServerView", "TkvCustomServerView");
  return true;
}();
}  // namespace

}  // namespace kv
