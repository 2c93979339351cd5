/*
 * Shows a data source's rows through Qt's model/view. The inner Model keeps only the column titles
 * and extra header roles, and it forwards each row count and cell value to the data source when
 * the view asks. reloadData() takes the row height from the first row and then resets the model.
 * Each column's NSTableCellView delegate paints the cells, and cellView() runs that same layout
 * for one cell without drawing it.
 */
#include "pages/table_view.h"

#include <QHeaderView>
#include <QScrollBar>

// Holds no row data: counts and values are read from the data source whenever the view asks for
// them.
class TableView::Model : public QAbstractTableModel {
 public:
  explicit Model(TableView* table) : QAbstractTableModel(table), table_(table) {}

  int rowCount(const QModelIndex& parent = {}) const override {
    if (parent.isValid() || !table_->dataSource_) return 0;
    // A negative count from the data source is taken as no rows, e.g. -3 gives 0.
    return std::max(0, table_->dataSource_->numberOfRows(table_));
  }
  int columnCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(titles.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || !table_->dataSource_) return {};
    return table_->dataSource_->valueFor(table_, index.column(), index.row(), role);
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    // Only horizontal sections that have a title answer; vertical sections and indices outside
    // titles give an invalid value.
    if (orientation != Qt::Horizontal || section < 0 || section >= titles.size()) return {};
    if (role == Qt::DisplayRole) return titles[section];
    auto it = header.find({section, role});
    return it == header.end() ? QVariant() : *it;
  }
  bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) override {
    if (orientation != Qt::Horizontal || section < 0 || section >= titles.size()) return false;
    // Display and edit roles both rename the column; every other role is kept in header under
    // (section, role).
    if (role == Qt::DisplayRole || role == Qt::EditRole)
      titles[section] = value.toString();
    else
      header.insert({section, role}, value);
    emit headerDataChanged(orientation, section, section);
    return true;
  }
  void setTitles(const QStringList& t) {
    // Old per-section roles are dropped with the titles, since the same section numbers may now
    // name other columns.
    beginResetModel();
    titles = t;
    header.clear();
    endResetModel();
  }
  void reset() {
    // An empty reset is enough: it makes the view drop its cached row count and ask the data
    // source again.
    beginResetModel();
    endResetModel();
  }

  QStringList titles;
  QHash<QPair<int, int>, QVariant> header;

 private:
  TableView* table_;
};

TableView::TableView(QWidget* parent) : QTableView(parent), model_(new Model(this)) {
  setModel(model_);
  verticalHeader()->setVisible(false);
  // One height for every row: the view then never measures rows, whatever their number.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setMinimumSectionSize(1);
  verticalHeader()->setDefaultSectionSize(NSTableCellView::kRowHeight);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setWordWrap(false);
  setShowGrid(false);  // the cells draw their own separators
  horizontalHeader()->setHighlightSections(false);
  setItemDelegate(new NSTableCellView(this));
}

void TableView::setColumns(const QStringList& titles, const QList<int>& widths) {
  model_->setTitles(titles);
  // Widths beyond the titles are ignored, and columns past the last width keep the default: three
  // titles with two widths leave the third column at the default width.
  for (int i = 0; i < widths.size() && i < titles.size(); ++i) setColumnWidth(i, widths[i]);
  if (widths.isEmpty()) horizontalHeader()->setStretchLastSection(true);
}

void TableView::setCell(int column, NSTableCellView* cell) {
  cell->setParent(this);
  if (column < 0)
    setItemDelegate(cell);
  else
    setItemDelegateForColumn(column, cell);
}

NSTableCellView* TableView::cell(int column) const {
  QAbstractItemDelegate* d = itemDelegateForColumn(column);
  // A column's own delegate wins over the table-wide one; a delegate of another class gives
  // nullptr.
  return qobject_cast<NSTableCellView*>(d ? d : itemDelegate());
}

void TableView::reloadData() {
  // With no rows the row height is left as it was; otherwise the first row's height is truncated,
  // e.g. 24.9 gives 24.
  if (dataSource_ && dataSource_->numberOfRows(this) > 0)
    verticalHeader()->setDefaultSectionSize(static_cast<int>(dataSource_->heightOfRow(this, 0)));
  model_->reset();
}

int TableView::rowCount() const { return model_->rowCount(); }
int TableView::columnCount() const { return model_->columnCount(); }

void TableView::setBackgroundColor(const QColor& color) {
  QPalette pal = palette();
  const QColor c = color.isValid() ? color : QColor(Qt::transparent);
  pal.setColor(QPalette::Base, c);
  pal.setColor(QPalette::Window, c);
  setPalette(pal);
  viewport()->setPalette(pal);
}

void TableView::setDrawsBackground(bool draws) {
  viewport()->setAutoFillBackground(draws);
  setAutoFillBackground(draws);
}

void TableView::setIntercellSpacing(int width, int height) { setShowGrid(width > 0 || height > 0); }

QRect TableView::cellRect(int row, int column) const {
  return QRect(columnViewportPosition(column), rowViewportPosition(row), columnWidth(column), rowHeight(row));
}

NSTableCellView* TableView::cellView(int row, int column) const {
  if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return nullptr;
  const QModelIndex index = model_->index(row, column);
  NSTableCellView* cell = this->cell(column);
  if (!cell) return nullptr;
  // The same delegate object serves every row, so the returned outlets describe this row only
  // until the next layout or paint.
  cell->layoutRow(cellRect(row, column), index);
  return cell;
}
