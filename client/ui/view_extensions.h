// View helpers standing in for layer-backed views.
//
// A widget becomes "layer-backed" by getting a ViewLayer: a small object that paints, under the
// widget's own contents, a background colour with optional corner radius (and a choice of rounded
// corners), a border, and aspect-filled contents. The layer paints from an event filter before
// the widget's own paintEvent, so any widget can carry one.
#pragma once

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <optional>

class QWidget;

class ViewLayer : public QObject {
  Q_OBJECT
 public:
  // Corner bits as the layer's masked corners: 1 min-x/min-y, 2 max-x/min-y, 4 min-x/max-y,
  // 8 max-x/max-y. In widget coordinates min-y is the bottom edge.
  enum Corner : int { kMinXMinY = 1, kMaxXMinY = 2, kMinXMaxY = 4, kMaxXMaxY = 8, kAll = 15 };

  explicit ViewLayer(QWidget* view);

  std::optional<QColor> backgroundColor() const { return background_; }
  void setBackgroundColor(std::optional<QColor> color);
  qreal cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(qreal radius);
  int maskedCorners() const { return maskedCorners_; }
  void setMaskedCorners(int corners);
  qreal borderWidth() const { return borderWidth_; }
  void setBorderWidth(qreal width);
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& color);
  // Aspect-fill contents: scaled keeping their ratio until they cover the whole view, centred.
  QImage contents() const { return contents_; }
  void setContents(const QImage& image);

  // Paints the layer into the view's rectangle (also used by tests to render it alone).
  void paint(class QPainter& painter, const QRect& rect) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* view_;
  std::optional<QColor> background_;
  qreal cornerRadius_ = 0.0;
  int maskedCorners_ = kAll;
  qreal borderWidth_ = 0.0;
  QColor borderColor_ = Qt::black;
  QImage contents_;
};

// The view's layer, or nullptr when the view is not layer-backed.
ViewLayer* layerOf(const QWidget* view);
// Makes the view layer-backed (idempotent) and returns its layer.
ViewLayer* setWantsLayer(QWidget* view);
// Replaces the view's layer with a fresh plain one.
ViewLayer* replaceLayer(QWidget* view);

// NSView.backgroundColor: writing makes the view layer-backed, also for no colour, and changes
// only the layer's background; reading never makes the view layer-backed.
void setBackgroundColor(QWidget* view, std::optional<QColor> color);
std::optional<QColor> backgroundColor(const QWidget* view);

// An image view that shows its image aspect-filled: each write of setImage() gives the view a
// fresh layer whose contents are the image.
class ImageAspectFillView : public QLabel {
  Q_OBJECT
 public:
  explicit ImageAspectFillView(QWidget* parent = nullptr);
  // An image already known at construction is shown aspect-filled at once.
  ImageAspectFillView(const QImage& image, QWidget* parent = nullptr);

  QImage image() const { return image_; }
  void setImage(const QImage& image);  // a null image clears the contents

 private:
  QImage image_;
};
