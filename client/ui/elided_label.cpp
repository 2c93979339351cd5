#include "ui/elided_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>

namespace {

constexpr QChar kEllipsis(0x2026);

// Cut positions never split a character made of two UTF-16 units.
QString headOf(const QString& s, qsizetype n) {
  if (n < s.size() && n > 0 && s[n - 1].isHighSurrogate()) --n;
  return s.left(n);
}
QString tailOf(const QString& s, qsizetype n) {
  qsizetype from = s.size() - n;
  if (from > 0 && from < s.size() && s[from].isLowSurrogate()) ++from;
  return s.mid(from);
}


// The part of text that is measured, on one line.
QString measuredOneLine(const QString& text, Qt::TextElideMode mode) {
  QString oneLine;
  if (text.size() <= kMaxMeasuredChars) {
    oneLine = text;
  } else if (mode == Qt::ElideMiddle) {
    oneLine = headOf(text, kMaxMeasuredChars / 2) + tailOf(text, kMaxMeasuredChars / 2);
  } else if (mode == Qt::ElideLeft) {
    oneLine = tailOf(text, kMaxMeasuredChars);
  } else {
    oneLine = headOf(text, kMaxMeasuredChars);
  }
  oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return oneLine;
}

}  // namespace

QString elideOneLine(const QString& text, const QFontMetrics& fm, Qt::TextElideMode mode, int width) {
  if (text.isEmpty()) return text;
  const QString oneLine = measuredOneLine(text, mode);
  const QString shown = fm.elidedText(oneLine, mode, width);
  if (text.size() <= kMaxMeasuredChars) return shown == oneLine ? text : shown;
  if (shown != oneLine) return shown;
  // The measured part fits whole (a very wide field): what was left out is still marked.
  if (mode == Qt::ElideLeft) return kEllipsis + shown;
  if (mode == Qt::ElideMiddle) {
    const QString head = headOf(shown, shown.size() / 2);
    return head + kEllipsis + shown.mid(head.size());
  }
  return shown + kEllipsis;
}

QString plainToolTip(const QString& text) {
  const QString t = text.size() > kMaxToolTipChars ? headOf(text, kMaxToolTipChars) + kEllipsis : text;
  // The tooltip takes a text that looks like markup for markup: such a text goes as escaped markup.
  return Qt::mightBeRichText(t) ? Qt::convertFromPlainText(t, Qt::WhiteSpaceNormal) : t;
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(text);
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
  mode_ = mode;
  update();
}

QString ElidedLabel::shownText() const { return elideOneLine(text(), fontMetrics(), mode_, contentsRect().width()); }

QSize ElidedLabel::sizeHint() const {
  const QString measured = measuredOneLine(text(), mode_);
  const QMargins m = contentsMargins();
  const int extra = 2 * margin();
  return QSize(fontMetrics().horizontalAdvance(measured) + m.left() + m.right() + extra,
               fontMetrics().height() + m.top() + m.bottom() + extra);
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  // The colour the page gave the label, whatever role the label would take inside a view.
  painter.setPen(palette().color(QPalette::WindowText));
  QString shown = shownText();
  shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
  painter.drawText(contentsRect(), int(alignment() | Qt::TextSingleLine), shown);
}

bool ElidedLabel::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && isElided()) {
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plainToolTip(text()), this);
    return true;
  }
  return QLabel::event(event);
}
