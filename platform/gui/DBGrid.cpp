/*
 * Shows a dataset as a table and keeps the current row of both in step. The link turns dataset
 * notifications into a full Reload, a refresh of one row or a move of the current row; the model
 * holds a copy of the texts, which the view draws. In the other direction, a row change in the
 * view moves the dataset, and an edited cell goes through WriteCell to the field. The flags
 * reloading_, writing_ and syncing_ keep one direction from setting off the other. Record numbers
 * count from 1 and model rows from 0, so the two differ by one throughout.
 */
#include "platform/gui/DBGrid.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTableView>
#include <algorithm>
#include <functional>

#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "platform/classes/PropertyRegistry.h"
#include "platform/db/DataLinks.h"
#include "platform/db/DataSet.h"
#include "platform/db/Fields.h"
#include "platform/gui/GuiApplication.h"

namespace kv::gui {

namespace {
constexpr const char* SDeleteRecordQuestion = "Delete record?";
}  // namespace

// Forwards dataset notifications to the grid. Changes that can alter the set of records or columns
// lead to Reload, while changes within a record only refresh its row.
class TDBGrid::Link : public TDataLink {
public:
  explicit Link(TDBGrid* aGrid) : grid_(aGrid) {}

protected:
  void ActiveChanged() override { grid_->Reload(); }
  void DataSetChanged() override { grid_->Reload(); }
  void LayoutChanged() override { grid_->Reload(); }
  void DataSetScrolled(int) override { grid_->Scrolled(); }
  void RecordChanged(TField*) override { grid_->RecordChanged(); }
  void EditingChanged() override { grid_->RecordChanged(); }

private:
  TDBGrid* grid_;
};

// Holds the texts of all records, so painting never moves the dataset. The public fields are read
// directly by the grid, but changes to the rows must go through the methods below, which tell the
// view about them.
class TDBGrid::Model : public QAbstractTableModel {
public:
  explicit Model(TDBGrid* aGrid) : grid_(aGrid) {}

  int rowCount(const QModelIndex& parent) const override {
    // A valid parent is a cell, and cells in a table have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows.size());
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(titles.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    return QtText(rows[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())]);
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return QtText(titles[static_cast<size_t>(section)]);
    // The indicator column marks the current record.
    return section == current ? QStringLiteral("\u25B6") : QString();
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (grid_->options_.Contains(dgEditing)) f |= Qt::ItemIsEditable;
    return f;
  }
  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    if (role != Qt::EditRole || !index.isValid()) return false;
    // The row is not changed here; WriteCell updates it once the dataset has accepted the value.
    return grid_->WriteCell(index.row(), index.column(), value.toString().toStdU16String());
  }

  // Every record again. A grid of the same shape keeps its rows (only their
  // texts change), so the view keeps its current cell and an open editor.
  void Reset(std::vector<std::string> aTitles, std::vector<std::vector<std::string>> aRows) {
    // A shown insert row rules out the short way even when the counts match. Three records plus
    // the insert row make four rows, and after posting there are four records, but inserted still
    // has to be cleared.
    if (inserted < 0 && aTitles == titles && aRows.size() == rows.size()) {
      rows = std::move(aRows);
      // Without rows or columns there is no valid index to report.
      if (!rows.empty() && !titles.empty())
        emit dataChanged(index(0, 0), index(static_cast<int>(rows.size()) - 1, static_cast<int>(titles.size()) - 1));
      return;
    }
    beginResetModel();
    titles = std::move(aTitles);
    rows = std::move(aRows);
    inserted = -1;
    endResetModel();
  }
  void SetRow(int aRow, std::vector<std::string> aValues) {
    // Values that do not match the columns are ignored, so each row keeps as many texts as there
    // are titles.
    if (aRow < 0 || aRow >= static_cast<int>(rows.size()) || aValues.size() != titles.size()) return;
    rows[static_cast<size_t>(aRow)] = std::move(aValues);
    emit dataChanged(index(aRow, 0), index(aRow, static_cast<int>(titles.size()) - 1));
  }
  // The record being inserted shows as a row of its own at aRow.
  void InsertRow(int aRow, std::vector<std::string> aValues) {
    // Only one insert row can exist at a time.
    if (inserted >= 0 || aValues.size() != titles.size()) return;
    aRow = std::clamp(aRow, 0, static_cast<int>(rows.size()));
    beginInsertRows(QModelIndex(), aRow, aRow);
    rows.insert(rows.begin() + aRow, std::move(aValues));
    inserted = aRow;
    // The marked record moves down with its row: with current 2 and a new row at 2, current
    // becomes 3.
    if (current >= aRow) ++current;
    endInsertRows();
  }
  void SetCurrent(int aRow) {
    if (aRow == current) return;
    const int old = current;
    current = aRow;
    // The old row may be gone after a reset to fewer rows, so it is checked before the view is
    // told.
    if (old >= 0 && old < static_cast<int>(rows.size())) emit headerDataChanged(Qt::Vertical, old, old);
    if (aRow >= 0) emit headerDataChanged(Qt::Vertical, aRow, aRow);
  }

  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> rows;
  int current = -1;
  int inserted = -1;  // the row of the record being inserted

private:
  TDBGrid* grid_;
};

namespace {

// Texts come in field order, the same order Reload uses for titles, so column n is field n.
// WriteCell relies on this.
std::vector<std::string> dgRecordTexts(TDataSet* aDataSet) {
  std::vector<std::string> values;
  for (int i = 0; i < aDataSet->FieldCount(); ++i) values.push_back(aDataSet->Fields()->Fields(i)->DisplayText());
  return values;
}

// Ctrl+Del deletes the current record; Insert starts a new one before it.
class TGridKeyFilter : public QObject {
public:
  TGridKeyFilter(QObject* aParent, TDBGrid* aGrid) : QObject(aParent), grid_(aGrid) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Delete && (key->modifiers() & Qt::ControlModifier)) {
        // Returning true after this keeps the view from handling the key as well, also when the
        // action failed or did nothing.
        Guarded([this] { grid_->DeleteCurrentRecord(); });
        return true;
      }
      if (key->key() == Qt::Key_Insert && key->modifiers() == Qt::NoModifier) {
        Guarded([this] { grid_->InsertRecord(); });
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

private:
  // Qt's handlers must not raise: what the dataset refuses is shown.
  static void Guarded(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) { Application().HandleException(std::current_exception()); }
  }
  TDBGrid* grid_;
};

}  // namespace

// The order matters: the view gets its model first, then becomes the control's widget, and only
// then can SetOptions reach it through View.
TDBGrid::TDBGrid(TComponent* AOwner) : TControl(AOwner), link_(std::make_unique<Link>(this)) {
  auto* view = new QTableView();
  model_ = new Model(this);
  view->setModel(model_);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  // One line a record, as grids show them.
  view->setWordWrap(false);
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // One fixed height for every row: a line of the view's font plus 6 pixels.
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
  // The view is the filter's parent and deletes it.
  view->installEventFilter(new TGridKeyFilter(view, this));
  // Connected after setModel, because that call gives the view a new selection model and a
  // connection to the earlier one would be lost.
  QObject::connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged,
                   [this](const QModelIndex& current, const QModelIndex&) {
                     try {
                       CurrentRowChanged(current.row());
                     } catch (...) { Application().HandleException(std::current_exception()); }
                   });
  SetWidget(view);
  SetOptions(kDefaultGridOptions);
}

TDBGrid::~TDBGrid() {
  // Detached while the view still exists, so that no notification reaches a grid that is partly
  // destroyed.
  link_->SetDataSource(nullptr);
  // The view (and its model) goes with the control's widget.
}

QTableView* TDBGrid::View() const { return static_cast<QTableView*>(Widget()); }

TDataSource* TDBGrid::DataSource() const { return link_->DataSource(); }

void TDBGrid::SetDataSource(TDataSource* Value) {
  if (Value == link_->DataSource()) return;
  // The free notification follows the source: it is withdrawn from the old one before the switch
  // and requested from the new one, so Notification can drop a source that is destroyed before the
  // grid.
  if (link_->DataSource()) link_->DataSource()->RemoveFreeNotification(this);
  link_->SetDataSource(Value);
  if (Value) Value->FreeNotification(this);
  Reload();
}

void TDBGrid::Notification(TComponent* AComponent, TOperation Operation) {
  TControl::Notification(AComponent, Operation);
  // (The dying source has left its links already.)
  if (Operation == opRemove && AComponent == link_->DataSource()) link_->SetDataSource(nullptr);
}

void TDBGrid::SetOptions(TDBGridOptions Value) {
  options_ = Value;
  QTableView* view = View();
  view->horizontalHeader()->setVisible(Value.Contains(dgTitles));
  view->verticalHeader()->setVisible(Value.Contains(dgIndicator));
  view->horizontalHeader()->setSectionResizeMode(Value.Contains(dgColumnResize) ? QHeaderView::Interactive
                                                                                : QHeaderView::Fixed);
  // Qt has one switch for both directions, so either option shows all the lines.
  view->setShowGrid(Value.Contains(dgColLines) || Value.Contains(dgRowLines));
  view->setTabKeyNavigation(Value.Contains(dgTabs));
  view->setSelectionBehavior(Value.Contains(dgRowSelect) ? QAbstractItemView::SelectRows
                                                         : QAbstractItemView::SelectItems);
  view->setSelectionMode(Value.Contains(dgMultiSelect) ? QAbstractItemView::ExtendedSelection
                                                       : QAbstractItemView::SingleSelection);
  // The model's flags check dgEditing too, so without it a cell is neither opened by the user nor
  // marked editable.
  if (!Value.Contains(dgEditing)) view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  else if (Value.Contains(dgAlwaysShowEditor))
    // Typing or a click on the current cell edits it at once.
    view->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                          QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
  else view->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
}

int TDBGrid::RowCount() const { return static_cast<int>(model_->rows.size()); }
int TDBGrid::ColumnCount() const { return static_cast<int>(model_->titles.size()); }

std::string TDBGrid::CellText(int Row, int Column) const {
  // An index out of range raises std::out_of_range.
  return model_->rows.at(static_cast<size_t>(Row)).at(static_cast<size_t>(Column));
}

std::string TDBGrid::ColumnTitle(int Column) const { return model_->titles.at(static_cast<size_t>(Column)); }

// Reads all records again by walking the dataset from first to last, then returns to the record it
// stood on. The cost grows with the number of records, so changes to one record go through
// RecordChanged instead.
void TDBGrid::Reload() {
  // While a cell is being written, WriteCell refreshes the row itself, so the notifications from
  // its Edit and Post need no full read.
  if (reloading_ || writing_) return;
  TDataSet* ds = link_->DataSet();
  if (!ds || !ds->Active() || !link_->Active()) {
    model_->Reset({}, {});
    model_->SetCurrent(-1);
    return;
  }
  // The walk below moves the dataset's cursor, so it runs only when no edit or insert is open.
  if (ds->State() != dsBrowse) {
    // An edit or insert in progress: the current record's texts change.
    RecordChanged();
    return;
  }
  std::vector<std::string> titles;
  for (int i = 0; i < ds->FieldCount(); ++i) titles.push_back(ds->Fields()->Fields(i)->DisplayName());
  std::vector<std::vector<std::string>> rows;
  reloading_ = true;
  const int recNo = ds->RecNo();
  ds->DisableControls();
  try {
    for (ds->First(); !ds->Eof(); ds->Next()) rows.push_back(dgRecordTexts(ds));
    // Without a current record there is no position to return to.
    if (recNo > 0) ds->SetRecNo(recNo);
  } catch (...) {
    // Controls are enabled again and the flag cleared before the error goes on; the model still
    // has its former rows.
    ds->EnableControls();
    reloading_ = false;
    throw;
  }
  // Called while reloading_ is still set, so a notification sent from here cannot start a second
  // walk.
  ds->EnableControls();
  reloading_ = false;
  // The column the user stands in stays when the rows are made anew.
  const int column = View()->currentIndex().column();
  model_->Reset(std::move(titles), std::move(rows));
  // Needs reloading_ cleared, or it would return at once. It sets the marker and the view's
  // current cell for the new rows.
  Scrolled(column);
}

void TDBGrid::RecordChanged() {
  if (reloading_) return;
  TDataSet* ds = link_->DataSet();
  if (!ds || !ds->Active()) return;
  // The record being inserted is not found by its record number, so it has its own path.
  if (ds->State() == dsInsert) {
    ShowInserted(ds);
    return;
  }
  if (ds->RecNo() < 1) return;
  // Record 1 is row 0; the check above keeps the row from going negative.
  model_->SetRow(ds->RecNo() - 1, dgRecordTexts(ds));
}

void TDBGrid::ShowInserted(TDataSet* ds) {
  // The first call adds the row, later ones only refresh its texts.
  if (model_->inserted >= 0) {
    model_->SetRow(model_->inserted, dgRecordTexts(ds));
    return;
  }
  if (model_->titles.empty()) return;
  // A new record comes before the current one, or last when there is none.
  const int at = model_->current >= 0 ? model_->current : RowCount();
  QTableView* view = View();
  const int column = view->currentIndex().isValid() ? view->currentIndex().column() : 0;
  // Inserting a row and selecting it both change the view's current row. The flag keeps
  // CurrentRowChanged from taking that for the user leaving a record.
  syncing_ = true;
  model_->InsertRow(at, dgRecordTexts(ds));
  model_->SetCurrent(model_->inserted);
  view->setCurrentIndex(model_->index(model_->inserted, column));
  syncing_ = false;
}

void TDBGrid::Scrolled(int KeepColumn) {
  if (reloading_) return;
  TDataSet* ds = link_->DataSet();
  int row = ds && ds->Active() ? ds->RecNo() - 1 : -1;
  // During an insert the marker belongs on the added row, whatever record number the dataset
  // reports.
  if (ds && ds->Active() && ds->State() == dsInsert && model_->inserted >= 0) row = model_->inserted;
  model_->SetCurrent(row);
  QTableView* view = View();
  // A row the model does not have cannot be selected, and a view already on the row keeps its cell
  // and column.
  if (row < 0 || row >= RowCount() || view->currentIndex().row() == row) return;
  syncing_ = true;
  // After a reset the view has no current cell, so the column saved by Reload is used; a column of
  // -1, meaning there was none, becomes 0.
  const int column = view->currentIndex().isValid() ? view->currentIndex().column() : std::max(KeepColumn, 0);
  view->setCurrentIndex(model_->index(row, column));
  syncing_ = false;
}

// Moves the dataset to the row the user chose in the view. Exceptions from posting or moving pass
// to the handler connected in the constructor, which shows them.
void TDBGrid::CurrentRowChanged(int Row) {
  if (syncing_ || reloading_ || Row < 0) return;
  TDataSet* ds = link_->DataSet();
  if (!ds || !ds->Active()) return;
  const int inserted = model_->inserted;
  if (ds->State() == dsInsert && inserted >= 0) {
    if (Row == inserted) return;
    // Leaving the new record: one that nothing was typed into is dropped,
    // else it is posted. The row the user went to is found again by its
    // texts, wherever the posted record took its place.
    const std::vector<std::string> target = model_->rows[static_cast<size_t>(Row)];
    if (options_.Contains(dgCancelOnExit) && !ds->Modified()) ds->Cancel();
    else ds->Post();
    const auto found = std::find(model_->rows.begin(), model_->rows.end(), target);
    if (found != model_->rows.end()) ds->SetRecNo(static_cast<int>(found - model_->rows.begin()) + 1);
    // Brings the view to wherever the dataset now stands, also when the target row was not found.
    Scrolled();
    return;
  }
  // Leaving a new record that nothing was typed into drops it.
  if (options_.Contains(dgCancelOnExit) && ds->State() == dsInsert && !ds->Modified()) ds->Cancel();
  // Skipped when the dataset is already there, so a row change that came from the dataset does not
  // move it again.
  if (ds->RecNo() != Row + 1) ds->SetRecNo(Row + 1);
}

// Stores an edited text in the dataset and returns whether it was accepted. A refused value is
// shown to the user and leaves the model's row as it was.
bool TDBGrid::WriteCell(int Row, int Column, const std::u16string& Typed) {
  TDataSet* ds = link_->DataSet();
  if (!ds || !ds->Active() || Column >= ds->FieldCount()) return false;
  TField* field = ds->Fields()->Fields(Column);
  // A character the code page cannot hold is refused with the field's name,
  // never stored as '?'.
  std::string Text;
  try {
    Text = field->CodePageText(Typed);
  } catch (...) {
    Application().HandleException(std::current_exception());
    return false;
  }
  if (ds->State() == dsInsert && Row == model_->inserted) {
    // The new record takes its values one by one and is posted when the
    // user leaves it (or the changes are sent).
    try {
      field->SetText(Text);
    } catch (...) {
      Application().HandleException(std::current_exception());
      return false;
    }
    model_->SetRow(Row, dgRecordTexts(ds));
    return true;
  }
  // Edit works on the dataset's current record, so the dataset has to stand on the edited row
  // first.
  if (ds->RecNo() != Row + 1) ds->SetRecNo(Row + 1);
  // An unchanged text is accepted without Edit and Post, so closing an editor without a change
  // writes nothing.
  if (field->Text() == Text && ds->State() == dsBrowse) return true;
  writing_ = true;
  try {
    ds->Edit();
    field->SetText(Text);
    ds->Post();
  } catch (...) {
    // The record stays as it was: what the field or the dataset refused is
    // shown, never stored in part.
    writing_ = false;
    if (ds->State() != dsBrowse) ds->Cancel();
    Application().HandleException(std::current_exception());
    return false;
  }
  writing_ = false;
  // Takes the texts from the fields again, since the display form can differ from what was typed.
  model_->SetRow(Row, dgRecordTexts(ds));
  return true;
}

bool TDBGrid::InsertRecord() {
  TDataSet* ds = link_->DataSet();
  // Refused when the grid is read-only or a new record is already open.
  if (!ds || !ds->Active() || !options_.Contains(dgEditing) || ds->State() == dsInsert) return false;
  // The row is not added here; the link's notification leads to ShowInserted, which adds it.
  ds->Insert();
  return true;
}

bool TDBGrid::DeleteCurrentRecord() {
  TDataSet* ds = link_->DataSet();
  if (!ds || !ds->Active() || ds->IsEmpty()) return false;
  // The question is asked only with dgConfirmDelete, and any answer other than OK keeps the
  // record.
  if (options_.Contains(dgConfirmDelete) &&
      MessageBox(SDeleteRecordQuestion, Application().Title(), MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
    return false;
  ds->Delete();
  return true;
}

namespace {
// The default given for Options is the same constant the constructor applies, so the two must be
// changed together.
[[maybe_unused]] const bool dbGridRegistered = [] {
  RegisterClass<TDBGrid>("TDBGrid", "TControl")
      .Component("DataSource", &TDBGrid::DataSource, &TDBGrid::SetDataSource)
      .Set("Options", &TDBGrid::Options, &TDBGrid::SetOptions, kDefaultGridOptions);
  // The data source between a grid and its dataset, as forms set it.
  RegisterClass<TDataSource>("TDataSource", "TComponent")
      .Component("DataSet", &TDataSource::DataSet, &TDataSource::SetDataSet)
      .Bool("Enabled", &TDataSource::Enabled, &TDataSource::SetEnabled, true)
      .Bool("AutoEdit", &TDataSource::AutoEdit, &TDataSource::SetAutoEdit, true);
  return true;
}();
}  // namespace

}  // namespace kv::gui
