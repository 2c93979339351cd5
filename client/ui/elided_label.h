// A one-line text field that shortens a text wider than itself with "…" (at the end, or in the
// middle for texts whose end matters) and shows the whole text as its tooltip. text() is always
// the whole text.
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  void setElideMode(Qt::TextElideMode mode);
  Qt::TextElideMode elideMode() const { return mode_; }
  // The text as painted.
  QString shownText() const;
  bool isElided() const { return shownText() != text(); }

  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  Qt::TextElideMode mode_ = Qt::ElideRight;
};
