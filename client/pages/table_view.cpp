#include "pages/table_view.h"

#include <QHeaderView>

TableView::TableView(QWidget* parent) : QTableWidget(parent) {
  verticalHeader()->setVisible(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  horizontalHeader()->setHighlightSections(false);
}

void TableView::setColumns(const QStringList& titles, const QList<int>& widths) {
  setColumnCount(static_cast<int>(titles.size()));
  setHorizontalHeaderLabels(titles);
  for (int i = 0; i < widths.size() && i < titles.size(); ++i) setColumnWidth(i, widths[i]);
  if (widths.isEmpty()) horizontalHeader()->setStretchLastSection(true);
}

void TableView::registerCell(const QString& identifier, CellFactory factory) {
  cells_.insert(identifier, std::move(factory));
}

QWidget* TableView::makeView(const QString& identifier) const {
  auto it = cells_.constFind(identifier);
  return it == cells_.constEnd() ? nullptr : (*it)();
}

void TableView::reloadData() {
  const int rows = dataSource_ ? dataSource_->numberOfRows(this) : 0;
  clearContents();
  setRowCount(rows);
  for (int r = 0; r < rows; ++r) {
    setRowHeight(r, static_cast<int>(dataSource_->heightOfRow(this, r)));
    for (int c = 0; c < columnCount(); ++c) {
      QWidget* v = dataSource_->viewFor(this, c, r);
      if (v) setCellWidget(r, c, v);
    }
  }
}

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
