// Cells of the client's tables. A cell paints one row of a model/view table (it is the column's
// item delegate; no widget exists per row): for the row being painted it lays out its outlets
// (texts, images and separator lines) inside the row's rectangle, fills their texts from the
// model, runs its drawing rule (separators in the translucent separator grey, message texts in
// 0x060606 and times in 0x989898) and paints them. A text wider than its frame is shortened with
// "…" and shown whole as a tooltip; frames of one row never overlap, and the row number's frame is
// as wide as the widest number in the table.
//
// The model answers the texts through the roles of CellRole. The outlets hold the layout of the
// row painted (or laid out, see layoutRow()) last; a null outlet is one that is not connected and
// is skipped.
#pragma once

#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QRect>
#include <QString>
#include <QStyledItemDelegate>
#include <optional>

namespace CellRole {
enum : int {
  Text = Qt::DisplayRole,       // the base cell's text field
  ImageName = Qt::UserRole + 1,  // the base cell's image view: a name for imageNamed()
  Number,                        // numberLabel
  Route,                         // routeLabel
  Region,                        // regionLabel
  Message,                       // messageLabel
  TimeStamp,                     // timeStampLabel
  ShowTopSeparator,              // bool: separatorViewTop shown
};
}

// A text field of a cell.
class CellLabel {
 public:
  QString text() const { return text_; }
  void setText(const QString& text) { text_ = text; }
  QRect frame() const { return frame_; }
  void setFrame(const QRect& frame) { frame_ = frame; }
  QFont font() const { return font_; }
  void setFont(const QFont& font) { font_ = font; }
  QColor textColor() const { return color_; }
  void setTextColor(const QColor& color) { color_ = color; }
  Qt::Alignment alignment() const { return alignment_; }
  void setAlignment(Qt::Alignment a) { alignment_ = a; }
  void setElideMode(Qt::TextElideMode mode) { elide_ = mode; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }

  // The text as painted: whole when it fits the frame's width, else shortened with "…".
  QString shownText() const;
  bool isElided() const { return shownText() != text_; }
  void paint(QPainter* painter) const;

 private:
  QString text_;
  QRect frame_;
  QFont font_;
  QColor color_{0x06, 0x06, 0x06};
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  Qt::TextElideMode elide_ = Qt::ElideRight;
  bool hidden_ = false;
};

// An image view or a plain view (separator line) of a cell.
class CellView {
 public:
  QRect frame() const { return frame_; }
  void setFrame(const QRect& frame) { frame_ = frame; }
  std::optional<QColor> backgroundColor() const { return background_; }
  void setBackgroundColor(const std::optional<QColor>& color) { background_ = color; }
  QString imageName() const { return imageName_; }
  void setImageName(const QString& name) { imageName_ = name; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden) { hidden_ = hidden; }
  void paint(QPainter* painter) const;

 private:
  QRect frame_;
  std::optional<QColor> background_;
  QString imageName_;
  bool hidden_ = false;
};

// The base cell: a text field and an image view, as the toolkit's table cell view has.
class NSTableCellView : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 40;

  explicit NSTableCellView(QObject* parent = nullptr);

  CellLabel* textField = &textField_;
  CellView* imageView = &imageView_;

  // Lays the outlets out for the row of `index` inside `rect` and fills them from the model,
  // without painting; the outlets then describe that row.
  void layoutRow(const QRect& rect, const QModelIndex& index) const;
  // The whole text of the shortened label under `pos`, or the empty text.
  QString toolTipAt(const QRect& rect, const QModelIndex& index, const QPoint& pos) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // The width of the widest row number of a table with `rows` rows in `font`.
  static int numberWidth(const QFont& font, int rows);
  // The width `text` needs in `font` without being shortened.
  static int textWidth(const QFont& font, const QString& text);
  // Room left and right of a text inside its column.
  static constexpr int kTextPadding = 4;

 protected:
  // Places the outlets inside `rect` (the row's cell) and sets their texts from `index`.
  virtual void layout(const QRect& rect, const QModelIndex& index);
  // The cell's drawing rule, run after the base drawing on every paint.
  virtual void applyDrawingRule() {}
  // Every outlet of the cell, in painting order; null ones are skipped.
  virtual QList<const CellView*> views() const { return {imageView}; }
  virtual QList<const CellLabel*> labels() const { return {textField}; }

 private:
  CellView imageView_;

 protected:
  CellLabel textField_;
};

class RoutesTableCellView : public NSTableCellView {
  Q_OBJECT
 public:
  static constexpr const char* kIdentifier = "RoutesTableCellView";
  explicit RoutesTableCellView(QObject* parent = nullptr);
  CellLabel* routeLabel = &routeLabel_;
  CellLabel* regionLabel = &regionLabel_;
  CellLabel* numberLabel = &numberLabel_;
  CellView* separatorView = &separatorView_;
  CellView* separatorViewTop = &separatorViewTop_;  // the page shows it on the first row only

 protected:
  void layout(const QRect& rect, const QModelIndex& index) override;
  void applyDrawingRule() override;
  QList<const CellView*> views() const override { return {separatorViewTop, separatorView}; }
  QList<const CellLabel*> labels() const override { return {numberLabel, routeLabel, regionLabel}; }

 private:
  CellLabel routeLabel_, regionLabel_, numberLabel_;
  CellView separatorView_, separatorViewTop_;
};

class MessageTableCell : public NSTableCellView {
  Q_OBJECT
 public:
  static constexpr const char* kIdentifier = "MessageTableCell";
  explicit MessageTableCell(QObject* parent = nullptr);
  CellLabel* messageLabel = &messageLabel_;
  CellLabel* timeStampLabel = &timeStampLabel_;
  CellLabel* numberLabel = &numberLabel_;
  CellView* separatorView = &separatorView_;

 protected:
  void layout(const QRect& rect, const QModelIndex& index) override;
  void applyDrawingRule() override;
  QList<const CellView*> views() const override { return {separatorView}; }
  QList<const CellLabel*> labels() const override { return {numberLabel, messageLabel, timeStampLabel}; }

 private:
  CellLabel messageLabel_, timeStampLabel_, numberLabel_;
  CellView separatorView_;
};

class StatusTableCell : public NSTableCellView {
  Q_OBJECT
 public:
  static constexpr const char* kIdentifier = "StatusCell";
  static constexpr int kImageSide = 14;
  explicit StatusTableCell(QObject* parent = nullptr);
  CellView* statusImage = &statusImage_;  // declared; the page uses the base imageView
  CellLabel* numberLabel = &numberLabel_;
  CellView* separatorView = &separatorView_;

  // The column width that fits the state image and the widest number of `rows` rows.
  int columnWidth(int rows) const;

 protected:
  void layout(const QRect& rect, const QModelIndex& index) override;
  void applyDrawingRule() override;
  QList<const CellView*> views() const override { return {imageView, separatorView}; }
  QList<const CellLabel*> labels() const override { return {numberLabel}; }

 private:
  CellView statusImage_;
  CellLabel numberLabel_;
  CellView separatorView_;
};

class StatisticTableCellView : public NSTableCellView {
  Q_OBJECT
 public:
  static constexpr const char* kIdentifier = "StatisticTableCellView";
  explicit StatisticTableCellView(QObject* parent = nullptr);
  CellView* separatorView = &separatorView_;
  CellLabel* textLabel = &textLabel_;  // declared; the page uses the base textField

 protected:
  void layout(const QRect& rect, const QModelIndex& index) override;
  void applyDrawingRule() override;
  QList<const CellView*> views() const override { return {separatorView}; }
  QList<const CellLabel*> labels() const override { return {textField}; }

 private:
  CellView separatorView_;
  CellLabel textLabel_;
};

// Column header whose titles are always drawn in the 13-point font of the client; colour and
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
