/*
 * Gives any widget a ViewLayer, a child object found by its fixed object name, which paints a
 * background, aspect-filled contents and a border under the widget's own drawing. The layer
 * installs itself as an event filter on the widget and paints on each Paint event, then lets the
 * event through so the widget draws on top. Setters store a value and schedule a repaint. The free
 * functions find, create or replace the layer, and ImageAspectFillView swaps in a fresh layer on
 * each image write.
 */
#include "ui/view_extensions.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <algorithm>

namespace {

constexpr const char* kLayerName = "cea_view_layer";

// A rectangle with only the masked corners rounded. Layer corners are named in a y-up space:
// min-y is the bottom edge of the widget.
QPainterPath layerPath(const QRectF& r, qreal radius, int corners) {
  QPainterPath path;
  // The radius is clamped to half the shorter side so opposite arcs meet instead of crossing, e.g.
  // radius 10 on a 12x30 rectangle gives 6; zero or less gives a plain rectangle.
  const qreal rad = std::min({radius, r.width() / 2, r.height() / 2});
  if (rad <= 0) {
    path.addRect(r);
    return path;
  }
  // Corner bits are y-up, so the MaxY corners round the widget's top edge (r.top()).
  const qreal tl = (corners & ViewLayer::kMinXMaxY) ? rad : 0;
  const qreal tr = (corners & ViewLayer::kMaxXMaxY) ? rad : 0;
  const qreal br = (corners & ViewLayer::kMaxXMinY) ? rad : 0;
  const qreal bl = (corners & ViewLayer::kMinXMinY) ? rad : 0;
  // The path runs clockwise from the top edge; each arc sweeps -90 degrees, and an unmasked corner
  // has radius 0 so its edges meet square.
  path.moveTo(r.left() + tl, r.top());
  path.lineTo(r.right() - tr, r.top());
  if (tr > 0) path.arcTo(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr, 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  if (br > 0) path.arcTo(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br, 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  if (bl > 0) path.arcTo(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl, 270, -90);
  path.lineTo(r.left(), r.top() + tl);
  if (tl > 0) path.arcTo(r.left(), r.top(), 2 * tl, 2 * tl, 180, -90);
  path.closeSubpath();
  return path;
}

}  // namespace

ViewLayer::ViewLayer(QWidget* view) : QObject(view), view_(view) {
  setObjectName(kLayerName);
  view->installEventFilter(this);
}

// Setters repaint only on a change: cells re-apply their colours on every paint.
void ViewLayer::setBackgroundColor(std::optional<QColor> color) {
  if (background_ == color) return;
  background_ = color;
  view_->update();
}

void ViewLayer::setCornerRadius(qreal radius) {
  if (cornerRadius_ == radius) return;
  cornerRadius_ = radius;
  view_->update();
}

void ViewLayer::setMaskedCorners(int corners) {
  if (maskedCorners_ == corners) return;
  maskedCorners_ = corners;
  view_->update();
}

void ViewLayer::setBorderWidth(qreal width) {
  if (borderWidth_ == width) return;
  borderWidth_ = width;
  view_->update();
}

void ViewLayer::setBorderColor(const QColor& color) {
  if (borderColor_ == color) return;
  borderColor_ = color;
  view_->update();
}

void ViewLayer::setContents(const QImage& image) {
  contents_ = image;
  view_->update();
}

void ViewLayer::paint(QPainter& painter, const QRect& rect) const {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, cornerRadius_ > 0);
  const QPainterPath path = layerPath(QRectF(rect), cornerRadius_, maskedCorners_);
  if (background_ && background_->isValid()) painter.fillPath(path, *background_);
  if (!contents_.isNull() && contents_.width() > 0 && contents_.height() > 0) {
    // Aspect fill: the larger scale factor, so the image covers the whole rectangle, centred.
    const qreal scale = std::max(qreal(rect.width()) / contents_.width(), qreal(rect.height()) / contents_.height());
    const QSizeF size(contents_.width() * scale, contents_.height() * scale);
    // A 20x10 image in a 40x40 view: scale max(2, 4) = 4 gives 80x40, centred at 19.5 so x starts
    // at -20.5; the overflow is clipped away below.
    const QRectF target(
        QPointF(rect.center().x() + 0.5 - size.width() / 2, rect.center().y() + 0.5 - size.height() / 2), size);
    // Clipping to the path cuts both the overflow and the rounded corners.
    painter.setClipPath(path);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, contents_);
    painter.setClipping(false);
  }
  if (borderWidth_ > 0) {
    QPen pen(borderColor_, borderWidth_);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on the path, so insetting by half its width keeps the whole stroke inside
    // the rectangle.
    const qreal inset = borderWidth_ / 2;
    painter.drawPath(layerPath(QRectF(rect).adjusted(inset, inset, -inset, -inset), cornerRadius_, maskedCorners_));
  }
  painter.restore();
}

bool ViewLayer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::Paint) {
    QPainter painter(view_);
    paint(painter, view_->rect());
  }
  return false;  // the view paints its own contents on top
}

ViewLayer* layerOf(const QWidget* view) {
  if (!view) return nullptr;
  // Searching only direct children keeps a nested child widget's layer from being taken for this
  // view's.
  return view->findChild<ViewLayer*>(QLatin1String(kLayerName), Qt::FindDirectChildrenOnly);
}

ViewLayer* setWantsLayer(QWidget* view) {
  if (ViewLayer* layer = layerOf(view)) return layer;
  return new ViewLayer(view);
}

ViewLayer* replaceLayer(QWidget* view) {
  // Deleting the old layer first leaves one layer per view for layerOf to find; its settings are
  // dropped.
  delete layerOf(view);
  auto* layer = new ViewLayer(view);
  // The fresh layer's setters repaint only on a change, so the swap itself needs a repaint.
  view->update();
  return layer;
}

void setBackgroundColor(QWidget* view, std::optional<QColor> color) {
  if (!view) return;
  setWantsLayer(view)->setBackgroundColor(color);
}

std::optional<QColor> backgroundColor(const QWidget* view) {
  const ViewLayer* layer = layerOf(view);
  if (!layer) return std::nullopt;
  return layer->backgroundColor();
}

ImageAspectFillView::ImageAspectFillView(QWidget* parent) : QLabel(parent) {}

ImageAspectFillView::ImageAspectFillView(const QImage& image, QWidget* parent) : QLabel(parent) {
  if (!image.isNull()) setImage(image);
}

void ImageAspectFillView::setImage(const QImage& image) {
  // The fresh layer has no background, radius or border, so a null image leaves nothing painted.
  ViewLayer* layer = replaceLayer(this);
  layer->setContents(image);
  image_ = image;
}
