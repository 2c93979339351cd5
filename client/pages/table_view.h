// A table in the toolkit's manner on Qt's model/view: a data source answers the row count and,
// per row and column, the texts of the cell (CellRole roles); reloadData() asks again. Each
// column is painted by its cell (an NSTableCellView, the column's item delegate), so a table of
// thousands of rows builds and paints only what is visible.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QString>
#include <QTableView>
#include <QVariant>

#include "ui/table_cells.h"

class TableView;

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int numberOfRows(TableView* table) = 0;
  // The value of one role (CellRole) of the cell at (row, column); an invalid value is none.
  virtual QVariant valueFor(TableView* table, int column, int row, int role) = 0;
  // Every row of a table is as high as its first row.
  virtual double heightOfRow(TableView* table, int row) = 0;
};

class TableView : public QTableView {
  Q_OBJECT
 public:
  explicit TableView(QWidget* parent = nullptr);

  // The table's columns with their header titles, in order; without widths the last column
  // takes the remaining width.
  void setColumns(const QStringList& titles, const QList<int>& widths = {});
  // The cell that paints `column` (every column when -1); the table owns it.
  void setCell(int column, NSTableCellView* cell);
  NSTableCellView* cell(int column) const;

  void setDataSource(TableViewDataSource* source) { dataSource_ = source; }
  TableViewDataSource* dataSource() const { return dataSource_; }
  // Asks the data source again for every row.
  void reloadData();
  int rowCount() const;
  int columnCount() const;

  // Background of the table; an invalid colour is the clear colour.
  void setBackgroundColor(const QColor& color);
  // Whether the enclosing scroll view draws its background.
  void setDrawsBackground(bool draws);
  void setIntercellSpacing(int width, int height);

  // The cell of `column`, laid out for `row` as it is on screen (outlets filled), or nullptr.
  NSTableCellView* cellView(int row, int column) const;
  // Where the cell at (row, column) is, in viewport coordinates (also for rows scrolled away).
  QRect cellRect(int row, int column) const;

 private:
  class Model;
  Model* model_;
  TableViewDataSource* dataSource_ = nullptr;
};
