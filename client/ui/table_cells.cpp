#include "ui/table_cells.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyleOptionHeader>
#include <QVBoxLayout>

#include "ui/color.h"
#include "ui/view_extensions.h"

namespace {

QWidget* makeSeparator(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return line;
}

void paintSeparator(const QPointer<QWidget>& separator) {
  if (separator) setBackgroundColor(separator, separatorGrey());
}

void setTextColor(const QPointer<QLabel>& label, const QColor& color) {
  if (!label) return;
  // Only on a change: a palette change repaints, and this runs inside every paint.
  if (label->palette().color(QPalette::WindowText) == color) return;
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, color);
  label->setPalette(p);
}

}  // namespace

NSTableCellView::NSTableCellView(QWidget* parent) : QWidget(parent) {
  textField = new QLabel(this);
  imageView = new QLabel(this);
  textField->setObjectName("textField");
  imageView->setObjectName("imageView");
}

void NSTableCellView::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  applyDrawingRule();
}

RoutesTableCellView::RoutesTableCellView(QWidget* parent) : NSTableCellView(parent) {
  setObjectName(kIdentifier);
  numberLabel = new QLabel(this);
  routeLabel = new QLabel(this);
  regionLabel = new QLabel(this);
  separatorView = makeSeparator(this);
  separatorViewTop = makeSeparator(this);
  separatorViewTop->hide();
  textField->hide();
  imageView->hide();

  auto* row = new QHBoxLayout;
  row->setContentsMargins(8, 4, 8, 4);
  row->addWidget(numberLabel);
  row->addWidget(routeLabel, 1);
  row->addWidget(regionLabel, 1);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(separatorViewTop);
  column->addLayout(row, 1);
  column->addWidget(separatorView);
}

void RoutesTableCellView::applyDrawingRule() {
  paintSeparator(separatorView);
  paintSeparator(separatorViewTop);
}

MessageTableCell::MessageTableCell(QWidget* parent) : NSTableCellView(parent) {
  setObjectName(kIdentifier);
  numberLabel = new QLabel(this);
  messageLabel = new QLabel(this);
  timeStampLabel = new QLabel(this);
  separatorView = makeSeparator(this);
  messageLabel->setWordWrap(true);
  textField->hide();
  imageView->hide();

  auto* texts = new QVBoxLayout;
  texts->addWidget(messageLabel);
  texts->addWidget(timeStampLabel);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(8, 4, 8, 4);
  row->addWidget(numberLabel, 0, Qt::AlignTop);
  row->addLayout(texts, 1);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(row, 1);
  column->addWidget(separatorView);
}

void MessageTableCell::applyDrawingRule() {
  setTextColor(messageLabel, qColorRgb(0x060606));
  setTextColor(timeStampLabel, qColorRgb(0x989898));
  paintSeparator(separatorView);
}

StatusTableCell::StatusTableCell(QWidget* parent) : NSTableCellView(parent) {
  setObjectName(kIdentifier);
  numberLabel = new QLabel(this);
  statusImage = new QLabel(this);
  separatorView = makeSeparator(this);
  statusImage->hide();
  textField->hide();

  auto* row = new QHBoxLayout;
  row->setContentsMargins(8, 4, 8, 4);
  row->addWidget(numberLabel);
  row->addWidget(imageView, 1, Qt::AlignCenter);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(row, 1);
  column->addWidget(separatorView);
}

void StatusTableCell::applyDrawingRule() { paintSeparator(separatorView); }

StatisticTableCellView::StatisticTableCellView(QWidget* parent) : NSTableCellView(parent) {
  setObjectName(kIdentifier);
  textLabel = new QLabel(this);
  separatorView = makeSeparator(this);
  textLabel->hide();
  imageView->hide();

  auto* row = new QHBoxLayout;
  row->setContentsMargins(8, 4, 8, 4);
  row->addWidget(textField, 1);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addLayout(row, 1);
  column->addWidget(separatorView);
}

void StatisticTableCellView::applyDrawingRule() { paintSeparator(separatorView); }

namespace {

QFont systemFont13() {
  QFont f = QApplication::font();
  f.setPointSizeF(13.0);
  return f;
}

}  // namespace

MyTableHeaderCell::MyTableHeaderCell(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent), customFont_(systemFont13()) {}

void MyTableHeaderCell::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  if (!rect.isValid()) return;
  // As the base class draws a section, except that the title font is always customFont_:
  // the model's font role is not consulted, its colours and alignment are.
  QStyleOptionHeaderV2 opt;
  initStyleOption(&opt);
  initStyleOptionForIndex(&opt, logicalIndex);
  opt.rect = rect;
  painter->save();
  painter->setFont(customFont_);
  opt.fontMetrics = QFontMetrics(customFont_);
  style()->drawControl(QStyle::CE_Header, &opt, painter, this);
  painter->restore();
}
