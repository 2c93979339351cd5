// Cell views of the client's tables. Each cell builds its own children (the outlets) and applies
// its drawing rule on every paint: separators in the translucent separator grey, message texts
// in 0x060606 and times in 0x989898. Pages fill the texts; put the cells into a table with
// QTableWidget::setCellWidget / QListWidget::setItemWidget or any layout.
#pragma once

#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QWidget>

// The base cell: a text field and an image view, as the toolkit's table cell view has.
class NSTableCellView : public QWidget {
  Q_OBJECT
 public:
  explicit NSTableCellView(QWidget* parent = nullptr);
  QPointer<QLabel> textField;
  QPointer<QLabel> imageView;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The cell's drawing rule, run after the base drawing on every paint.
  virtual void applyDrawingRule() {}
};

class RoutesTableCellView : public NSTableCellView {
  Q_OBJECT
 public:
  static constexpr const char* kIdentifier = "RoutesTableCellView";
  explicit RoutesTableCellView(QWidget* parent = nullptr);
  QPointer<QLabel> routeLabel;
  QPointer<QLabel> regionLabel;
  QPointer<QLabel> numberLabel;
  QPointer<QWidget> separatorView;
  QPointer<QWidget> separatorViewTop;  // the page shows it on the first row only

 protected:
  void applyDrawingRule() override;
};

class MessageTableCell : public NSTableCellView {
  Q_OBJECT
 public:
  static constexpr const char* kIdentifier = "MessageTableCell";
  explicit MessageTableCell(QWidget* parent = nullptr);
  QPointer<QLabel> messageLabel;
  QPointer<QLabel> timeStampLabel;
  QPointer<QLabel> numberLabel;
  QPointer<QWidget> separatorView;

 protected:
  void applyDrawingRule() override;
};

class StatusTableCell : public NSTableCellView {
  Q_OBJECT
 public:
  static constexpr const char* kIdentifier = "StatusCell";
  explicit StatusTableCell(QWidget* parent = nullptr);
  QPointer<QLabel> statusImage;  // declared; the page uses the base imageView
  QPointer<QLabel> numberLabel;
  QPointer<QWidget> separatorView;

 protected:
  void applyDrawingRule() override;
};

class StatisticTableCellView : public NSTableCellView {
  Q_OBJECT
 public:
  static constexpr const char* kIdentifier = "StatisticTableCellView";
  explicit StatisticTableCellView(QWidget* parent = nullptr);
  QPointer<QWidget> separatorView;
  QPointer<QLabel> textLabel;  // declared; the page uses the base textField

 protected:
  void applyDrawingRule() override;
};

// Column header whose titles are always drawn in the 13-point system font; colour and
// alignment stay as the model gives them.
class MyTableHeaderCell : public QHeaderView {
  Q_OBJECT
 public:
  explicit MyTableHeaderCell(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);
  const QFont& customFont() const { return customFont_; }

 protected:
  void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

 private:
  const QFont customFont_;
};
