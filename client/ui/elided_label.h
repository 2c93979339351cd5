// A one-line text field that shortens a text wider than itself with "…" (at the end, or in the
// middle for texts whose end matters) and shows the whole text as its tooltip. text() is always
// the whole text.
//
// Texts come from the agent's replies, so they are shown as plain text, never as markup (deep
// markup takes the toolkit minutes to lay out), and only a bounded part of a long text is ever
// measured: no label shows more than a line, and measuring megabytes takes seconds.
#pragma once

#include <QFontMetrics>
#include <QLabel>

// The most characters of a text measured for one line: wider than any label or cell is.
inline constexpr qsizetype kMaxMeasuredChars = 1024;
// The most characters a tooltip shows; a longer text ends with "…" there.
inline constexpr qsizetype kMaxToolTipChars = 4096;

// text on one line (line breaks as blanks), shortened with "…" to fit width as mode says: what
// a label paints. text itself when it fits whole.
QString elideOneLine(const QString& text, const QFontMetrics& fm, Qt::TextElideMode mode, int width);
// The tooltip that shows text: at most kMaxToolTipChars characters, never taken for markup.
QString plainToolTip(const QString& text);

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  void setElideMode(Qt::TextElideMode mode);
  Qt::TextElideMode elideMode() const { return mode_; }
  // The text as painted.
  QString shownText() const;
  bool isElided() const { return shownText() != text(); }

  // One line of the text's measured part.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  Qt::TextElideMode mode_ = Qt::ElideRight;
};
