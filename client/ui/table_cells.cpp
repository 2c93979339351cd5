/*
 * Item delegates that paint table rows from light outlet objects. For every paint and tooltip
 * request, NSTableCellView runs the subclass's layout() to fill its labels and views from the
 * model's CellRole values for that rect. applyDrawingRule() then sets colours, and views are
 * painted before labels inside a clip. The outlets are scratch state shared by every row a
 * delegate serves, and state images are shared through one process-wide cache. MyTableHeaderCell
 * draws header sections in a fixed font.
 */
#include "ui/table_cells.h"

#include <QAbstractItemView>
#include <QHash>
#include <QHelpEvent>
#include <QPainter>
#include <QStyleOptionHeader>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "app/resources.h"
#include "ui/color.h"
#include "ui/elided_label.h"

namespace {

constexpr int kMargin = 8;  // left and right edge of a row
constexpr int kGap = 8;     // between two texts of a row

// Rendering an SVG costs far more than painting a row: each state image is made once per size.
const QImage& cachedImage(const QString& name, int side) {
  // Never emptied: one image is kept for each name and side ever asked for.
  static QHash<QString, QImage> cache;
  // A name drawn at side 16 is stored under the name followed by "@16".
  const QString key = name + QLatin1Char('@') + QString::number(side);
  auto it = cache.find(key);
  // A null result is cached too, so a missing image is looked up once; CellView::paint skips null
  // images.
  if (it == cache.end()) it = cache.insert(key, imageNamed(name, QSize(side, side)));
  return *it;
}

int lineHeight(const QFont& font) { return QFontMetrics(font).height(); }

// The width a text needs in `font`, rounded up so that elision never cuts a text that fits.
int textWidth(const QFont& font, const QString& text) {
  // Example: an advance of 40.3 pixels gives 41 + 2 = 43; an empty text needs no room at all.
  return text.isEmpty() ? 0 : static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 2;
}

}  // namespace

QString CellLabel::shownText() const { return elideOneLine(text_, QFontMetrics(font_), elide_, frame_.width()); }

void CellLabel::paint(QPainter* painter) const {
  // Nothing is drawn for a hidden label, an empty text or an empty frame.
  if (hidden_ || text_.isEmpty() || frame_.isEmpty()) return;
  painter->setFont(font_);
  painter->setPen(color_);
  QString shown = shownText();
  // Needed although elideOneLine joins lines: a text that fits whole comes back unchanged, line
  // breaks included.
  shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
  painter->drawText(frame_, int(alignment_ | Qt::TextSingleLine), shown);
}

void CellView::paint(QPainter* painter) const {
  if (hidden_ || frame_.isEmpty()) return;
  if (background_) painter->fillRect(frame_, *background_);
  if (!imageName_.isEmpty()) {
    // The image is square, as large as the frame's shorter side, and centred in the frame.
    const QImage& image = cachedImage(imageName_, std::min(frame_.width(), frame_.height()));
    if (!image.isNull()) {
      QRect target(QPoint(0, 0), image.size());
      target.moveCenter(frame_.center());
      painter->drawImage(target, image);
    }
  }
}

NSTableCellView::NSTableCellView(QObject* parent) : QStyledItemDelegate(parent) {
  textField_.setFont(robotoCondensed(11));
}

int NSTableCellView::numberWidth(const QFont& font, int rows) {
  // Digits need not be equally wide: measure each digit repeated as often as the largest number
  // has digits (at least two, so that short tables keep one alignment).
  const int digits = std::max(2, static_cast<int>(QString::number(std::max(rows, 1)).size()));
  int width = 0;
  // The widest of "00" to "99" (for two digits) sets the width, so every number of that length
  // fits.
  for (char c = '0'; c <= '9'; ++c) width = std::max(width, textWidth(font, QString(digits, QLatin1Char(c))));
  return width;
}

int NSTableCellView::textWidth(const QFont& font, const QString& text) { return ::textWidth(font, text); }

void NSTableCellView::layout(const QRect& rect, const QModelIndex& index) {
  // The base cell shows one text inset kMargin on both sides and no image.
  textField_.setFrame(rect.adjusted(kMargin, 0, -kMargin, 0));
  textField_.setText(index.data(CellRole::Text).toString());
  imageView_.setHidden(true);
}

void NSTableCellView::layoutRow(const QRect& rect, const QModelIndex& index) const {
  // The outlets are the cell's scratch state for the row at hand (main thread only).
  const_cast<NSTableCellView*>(this)->layout(rect, index);
}

QString NSTableCellView::toolTipAt(const QRect& rect, const QModelIndex& index, const QPoint& pos) const {
  layoutRow(rect, index);
  // The first visible label under the pointer that is cut short gives the tooltip; a label whose
  // text fits gives none, and so does a point between labels.
  for (const CellLabel* l : labels())
    if (l && !l->isHidden() && l->frame().contains(pos) && l->isElided()) return l->text();
  return QString();
}

void NSTableCellView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  layoutRow(option.rect, index);
  painter->save();
  // Frames that reach past the row, such as a wide label, cannot draw into neighbouring cells.
  painter->setClipRect(option.rect);
  // The base drawing: the cell has no background of its own (the table's shows through).
  const_cast<NSTableCellView*>(this)->applyDrawingRule();
  // Views first, so texts lie over backgrounds, images and separators.
  for (const CellView* v : views())
    if (v) v->paint(painter);
  for (const CellLabel* l : labels())
    if (l) l->paint(painter);
  painter->restore();
}

QSize NSTableCellView::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Every row is kRowHeight high whatever the index; the width is the one the view offers.
  return QSize(option.rect.width(), kRowHeight);
}

bool NSTableCellView::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
  if (!event || !view || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  const QString tip = toolTipAt(option.rect, index, event->pos());
  // Hiding the tooltip when the pointer reaches a text that fits keeps the previous cell's tip
  // from staying up.
  if (tip.isEmpty()) {
    QToolTip::hideText();
    event->ignore();
    return false;
  }
  QToolTip::showText(event->globalPos(), plainToolTip(tip), view);
  return true;
}

// ---- Routes: number | route text | tunnel description (right-aligned) ----

RoutesTableCellView::RoutesTableCellView(QObject* parent) : NSTableCellView(parent) {
  setObjectName(kIdentifier);
  numberLabel_.setFont(robotoCondensed(11));
  routeLabel_.setFont(robotoCondensed(11));
  regionLabel_.setFont(robotoCondensed(10));
  regionLabel_.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // The top separator starts hidden; layout() shows it only for rows whose ShowTopSeparator value
  // is true.
  separatorViewTop_.setHidden(true);
}

void RoutesTableCellView::layout(const QRect& rect, const QModelIndex& index) {
  // The row count of the whole model, so the number column has one width on every row; without a
  // model it counts as one row.
  const int rows = index.model() ? index.model()->rowCount() : 1;
  // One pixel is left free above and below the texts for the two separators.
  const QRect line(rect.left(), rect.top() + 1, rect.width(), rect.height() - 2);
  if (numberLabel) {
    numberLabel->setText(index.data(CellRole::Number).toString());
    numberLabel->setFrame(QRect(line.left() + kMargin, line.top(), numberWidth(numberLabel->font(), rows), line.height()));
  }
  const int left = (numberLabel ? numberLabel->frame().right() + 1 : line.left()) + kGap;
  const int avail = std::max(0, line.right() + 1 - kMargin - left);
  const QString route = index.data(CellRole::Route).toString();
  const QString region = index.data(CellRole::Region).toString();
  // The route comes first: it gets what it needs, up to 70% of the width when both texts do not
  // fit; the description gets the rest, so a long tunnel name never hides the route.
  int regionW = 0;
  if (regionLabel && !region.isEmpty()) {
    const int routeNeed = routeLabel ? textWidth(routeLabel->font(), route) : 0;
    const int regionNeed = textWidth(regionLabel->font(), region);
    // Example: with avail 200, a route needing 180 and a description needing 60, routeShare is
    // min(180, max(140, 132)) = 140, the description gets clamp(52, 0, 60) = 52 and the route 140.
    // A route needing only 50 leaves the description its full 60.
    const int routeShare = std::min(routeNeed, std::max(avail * 7 / 10, avail - kGap - regionNeed));
    regionW = std::clamp(avail - kGap - routeShare, 0, regionNeed);
  }
  // Without a description the route takes all of avail.
  const int routeW = std::max(0, avail - (regionW > 0 ? regionW + kGap : 0));
  if (routeLabel) {
    routeLabel->setText(route);
    routeLabel->setFrame(QRect(left, line.top(), routeW, line.height()));
  }
  if (regionLabel) {
    regionLabel->setText(region);
    // The description ends where avail ends, so it lines up on the right edge.
    regionLabel->setFrame(QRect(left + avail - regionW, line.top(), regionW, line.height()));
  }
  if (separatorViewTop) {
    separatorViewTop->setFrame(QRect(rect.left(), rect.top(), rect.width(), 1));
    separatorViewTop->setHidden(!index.data(CellRole::ShowTopSeparator).toBool());
  }
  // The bottom separator is the rect's last pixel row, which the line above leaves free.
  if (separatorView) separatorView->setFrame(QRect(rect.left(), rect.bottom(), rect.width(), 1));
}

void RoutesTableCellView::applyDrawingRule() {
  // Runs on every paint right after layout(), before anything is drawn.
  if (separatorView) separatorView->setBackgroundColor(separatorGrey());
  if (separatorViewTop) separatorViewTop->setBackgroundColor(separatorGrey());
}

// ---- Messages: number | message over its time ----

MessageTableCell::MessageTableCell(QObject* parent) : NSTableCellView(parent) {
  setObjectName(kIdentifier);
  numberLabel_.setFont(robotoCondensed(11));
  messageLabel_.setFont(robotoCondensed(11));
  timeStampLabel_.setFont(robotoCondensed(9));
}

void MessageTableCell::layout(const QRect& rect, const QModelIndex& index) {
  const int rows = index.model() ? index.model()->rowCount() : 1;
  // Message and time share the row's height above the separator, centred as one block.
  const int messageH = lineHeight(messageLabel_.font());
  const int timeH = lineHeight(timeStampLabel_.font());
  // Example: a 40-pixel row with lines of 15 and 12 pixels starts the block (40 - 1 - 15 - 12) / 2
  // = 6 pixels down; a row too low for both lines starts at its top.
  const int top = rect.top() + std::max(0, (rect.height() - 1 - messageH - timeH) / 2);
  int left = rect.left() + kMargin;
  if (numberLabel) {
    numberLabel->setText(index.data(CellRole::Number).toString());
    numberLabel->setFrame(QRect(left, top, numberWidth(numberLabel->font(), rows), messageH));
    // Message and time start after the numbers and one gap.
    left = numberLabel->frame().right() + 1 + kGap;
  }
  const int width = std::max(0, rect.right() + 1 - kMargin - left);
  if (messageLabel) {
    messageLabel->setText(index.data(CellRole::Message).toString());
    messageLabel->setFrame(QRect(left, top, width, messageH));
  }
  if (timeStampLabel) {
    timeStampLabel->setText(index.data(CellRole::TimeStamp).toString());
    // The time sits right under the message, in the same width.
    timeStampLabel->setFrame(QRect(left, top + messageH, width, timeH));
  }
  if (separatorView) separatorView->setFrame(QRect(rect.left(), rect.bottom(), rect.width(), 1));
}

void MessageTableCell::applyDrawingRule() {
  // Message and time get different text colours, set again on every paint.
  if (messageLabel) messageLabel->setTextColor(qColorRgb(0x060606));
  if (timeStampLabel) timeStampLabel->setTextColor(qColorRgb(0x989898));
  if (separatorView) separatorView->setBackgroundColor(separatorGrey());
}

// ---- Statistics, column 0: number and state image ----

StatusTableCell::StatusTableCell(QObject* parent) : NSTableCellView(parent) {
  setObjectName(kIdentifier);
  numberLabel_.setFont(robotoCondensed(10));
  statusImage_.setHidden(true);
}

int StatusTableCell::columnWidth(int rows) const {
  // Four pixels before the number, between number and image, and after the image, as layout()
  // places them.
  return 4 + numberWidth(numberLabel_.font(), rows) + 4 + kImageSide + 4;
}

void StatusTableCell::layout(const QRect& rect, const QModelIndex& index) {
  const int rows = index.model() ? index.model()->rowCount() : 1;
  // The bottom pixel row is kept for the separator.
  const QRect line(rect.left(), rect.top(), rect.width(), rect.height() - 1);
  int left = line.left() + 4;
  if (numberLabel) {
    numberLabel->setText(index.data(CellRole::Number).toString());
    numberLabel->setFrame(QRect(left, line.top(), numberWidth(numberLabel->font(), rows), line.height()));
    left = numberLabel->frame().right() + 1 + 4;
  }
  if (imageView) {
    const QString name = index.data(CellRole::ImageName).toString();
    imageView->setImageName(name);
    // Rows without an image name show no image.
    imageView->setHidden(name.isEmpty());
    imageView->setFrame(QRect(left, line.top() + (line.height() - kImageSide) / 2, kImageSide, kImageSide));
  }
  if (separatorView) separatorView->setFrame(QRect(rect.left(), rect.bottom(), rect.width(), 1));
}

void StatusTableCell::applyDrawingRule() {
  if (separatorView) separatorView->setBackgroundColor(separatorGrey());
}

// ---- Statistics, columns 1 to 4: one text ----

StatisticTableCellView::StatisticTableCellView(QObject* parent) : NSTableCellView(parent) {
  setObjectName(kIdentifier);
  textField_.setFont(robotoCondensed(10));
  // Only textField is shown in these columns.
  textLabel_.setHidden(true);
}

void StatisticTableCellView::layout(const QRect& rect, const QModelIndex& index) {
  if (textField) {
    // Padded by kTextPadding on both sides; a column narrower than both paddings gives an empty
    // frame, which paints nothing.
    textField->setFrame(QRect(rect.left() + kTextPadding, rect.top(), std::max(0, rect.width() - 2 * kTextPadding),
                              rect.height() - 1));
    textField->setText(index.data(CellRole::Text).toString());
  }
  if (imageView) imageView->setHidden(true);
  if (separatorView) separatorView->setFrame(QRect(rect.left(), rect.bottom(), rect.width(), 1));
}

void StatisticTableCellView::applyDrawingRule() {
  if (separatorView) separatorView->setBackgroundColor(separatorGrey());
}

// ---- Header ----

MyTableHeaderCell::MyTableHeaderCell(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent), customFont_(robotoCondensed(13)) {}

void MyTableHeaderCell::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
  if (!rect.isValid()) return;
  // As the base class draws a section, except that the title font is always customFont_:
  // the model's font role is not consulted, its colours and alignment are.
  QStyleOptionHeaderV2 opt;
  initStyleOption(&opt);
  // First the header's own options, then those of this section: its title, colours and alignment
  // from the model.
  initStyleOptionForIndex(&opt, logicalIndex);
  opt.rect = rect;
  painter->save();
  painter->setFont(customFont_);
  // The style measures with these metrics, so eliding and placing the title match the font
  // actually drawn.
  opt.fontMetrics = QFontMetrics(customFont_);
  style()->drawControl(QStyle::CE_Header, &opt, painter, this);
  // Gives the painter its font back for the following sections.
  painter->restore();
}
