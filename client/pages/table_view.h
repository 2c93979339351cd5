// A table in the toolkit's manner: a data source answers the row count and a view per row and
// column; reloadData() asks again for every cell. Cell views come from makeView(), which
// creates the cell class registered for an identifier (as the scene's cell prototypes do).
#pragma once

#include <QString>
#include <QTableWidget>
#include <functional>

class TableView;

class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual int numberOfRows(TableView* table) = 0;
  // nullptr leaves the cell empty.
  virtual QWidget* viewFor(TableView* table, int column, int row) = 0;
  virtual double heightOfRow(TableView* table, int row) = 0;
};

class TableView : public QTableWidget {
  Q_OBJECT
 public:
  using CellFactory = std::function<QWidget*()>;

  explicit TableView(QWidget* parent = nullptr);

  // The table's columns with their header titles, in order.
  void setColumns(const QStringList& titles, const QList<int>& widths = {});
  void registerCell(const QString& identifier, CellFactory factory);
  // A new cell for the identifier, or nullptr when none is registered.
  QWidget* makeView(const QString& identifier) const;

  void setDataSource(TableViewDataSource* source) { dataSource_ = source; }
  TableViewDataSource* dataSource() const { return dataSource_; }
  void reloadData();

  // Background of the table; an invalid colour is the clear colour.
  void setBackgroundColor(const QColor& color);
  // Whether the enclosing scroll view draws its background.
  void setDrawsBackground(bool draws);
  void setIntercellSpacing(int width, int height);

  // The cell view shown at (row, column), for tests.
  QWidget* cellView(int row, int column) const { return cellWidget(row, column); }

 private:
  TableViewDataSource* dataSource_ = nullptr;
  QHash<QString, CellFactory> cells_;
};
