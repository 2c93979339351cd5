// Shared look of the pages: fonts and small builders for captions and panels. Labels shorten a
// text that does not fit with "…" and show it whole as a tooltip.
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include "app/resources.h"
#include "ui/elided_label.h"

inline ElidedLabel* makeLabel(QWidget* parent, const QString& text, qreal pointSize, const QRect& geometry,
                              const QColor& color = QColor(0x06, 0x06, 0x06),
                              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  auto* l = new ElidedLabel(text, parent);
  l->setFont(robotoCondensed(pointSize));
  l->setGeometry(geometry);
  l->setAlignment(align);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

inline void setTextColor(QLabel* label, const QColor& color) {
  if (!label) return;
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
}

inline QColor textColor(const QLabel* label) { return label->palette().color(QPalette::WindowText); }
