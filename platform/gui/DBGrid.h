#pragma once
// The data grid: a Qt table view over the records of a data source's
// dataset, one column per field. It follows the dataset through a data link
// (opening, closing, record moves, edits, posts and deletes show at once),
// moves the dataset's current record with the view's current row, and
// writes a cell's edit to its field and posts it.
#include <QPointer>
#include <memory>

#include "platform/classes/TypeInfo.h"
#include "platform/gui/Controls.h"
#include "platform/rtl/Sets.h"

class QTableView;

namespace kv {
class TDataSet;
class TDataSource;
}  // namespace kv

namespace kv::gui {

enum TDBGridOption {
  dgEditing,
  dgAlwaysShowEditor,
  dgTitles,
  dgIndicator,
  dgColumnResize,
  dgColLines,
  dgRowLines,
  dgTabs,
  dgRowSelect,
  dgAlwaysShowSelection,
  dgConfirmDelete,
  dgCancelOnExit,
  dgMultiSelect
};
KV_ENUM_INFO(TDBGridOption, dgEditing, dgAlwaysShowEditor, dgTitles, dgIndicator, dgColumnResize, dgColLines,
             dgRowLines, dgTabs, dgRowSelect, dgAlwaysShowSelection, dgConfirmDelete, dgCancelOnExit, dgMultiSelect);
using TDBGridOptions = TSet<TDBGridOption>;

inline constexpr TDBGridOptions kDefaultGridOptions{dgEditing,  dgTitles, dgIndicator,     dgColumnResize, dgColLines,
                                                    dgRowLines, dgTabs,   dgConfirmDelete, dgCancelOnExit};

class TDBGrid : public TControl {
public:
  explicit TDBGrid(TComponent* AOwner);
  ~TDBGrid() override;
  std::string ClassName() const override { return "TDBGrid"; }

  QTableView* View() const;
  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* Value);
  TDBGridOptions Options() const { return options_; }
  void SetOptions(TDBGridOptions Value);

  // What the grid shows: rows and columns, a cell's text, a column's title.
  int RowCount() const;
  int ColumnCount() const;
  std::string CellText(int Row, int Column) const;
  std::string ColumnTitle(int Column) const;

  // Deletes the current record, asking first with dgConfirmDelete (Ctrl+Del
  // in the grid does the same). False when the user said no or there is none.
  bool DeleteCurrentRecord();
  // Starts a new record before the current one (the Insert key does the
  // same); it shows as a row of its own while it is typed, and is posted
  // when the user leaves its row. False when the grid does not edit.
  bool InsertRecord();

  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  class Link;
  class Model;
  friend class Link;
  friend class Model;
  // Reads every record again (when the dataset browses) or the current one.
  void Reload();
  void RecordChanged();
  void ShowInserted(TDataSet* ds);
  // KeepColumn: the column to stand in when the view has no current cell.
  void Scrolled(int KeepColumn = 0);
  // A cell's edit: the row's record becomes current, is edited and posted
  // (the record being inserted only takes the value). What the field or
  // the dataset raises is shown and leaves the record as it was.
  bool WriteCell(int Row, int Column, const std::u16string& Typed);
  void CurrentRowChanged(int Row);

  std::unique_ptr<Link> link_;
  Model* model_;  // owned by the view
  TDBGridOptions options_;
  bool reloading_ = false;
  bool writing_ = false;
  bool syncing_ = false;
};

}  // namespace kv::gui
