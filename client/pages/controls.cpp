/*
 * Implements the shared controls: a hand-painted Button, an ImageView that rescales its picture on
 * every resize, an editable ComboBox, and console helpers that print diagnostics to stdout with a
 * byte cap. Button and ImageView both load pictures by name through imageNamed, and Button
 * recolours them with tinted. consoleLine is the single sink for output; consoleDecodingFailure
 * and the pages' reply printing go through it.
 */
#include "pages/controls.h"

#include <QCompleter>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/resources.h"

namespace {

// SourceIn keeps each pixel's alpha but replaces its colour with the tint, so the image becomes a
// one-colour silhouette. An invalid tint or a null image returns the source unchanged.
QImage tinted(const QImage& src, const QColor& tint) {
  if (!tint.isValid() || src.isNull()) return src;
  QImage out = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(out.rect(), tint);
  return out;
}

}  // namespace

Button::Button(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

void Button::setContentTintColor(const QColor& color) {
  tint_ = color;
  update();
}

void Button::setImageName(const QString& name) {
  imageName_ = name;
  update();
}

void Button::setBezelStyle(int style) {
  bezelStyle_ = style;
  update();
}

void Button::setBordered(bool bordered) {
  bordered_ = bordered;
  update();
}

QSize Button::sizeHint() const {
  const QFontMetrics fm(font());
  // For example, a title 60 pixels wide with a font height of 14 gives 76 by 24, or 76 by 48 with
  // an image. The width never drops below 40.
  int w = fm.horizontalAdvance(text()) + 16;
  int h = fm.height() + 10;
  if (!imageName_.isEmpty()) h += 24;
  return {std::max(w, 40), h};
}

void Button::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  if (bordered_) {
    QPainterPath path;
    path.addRoundedRect(r, 4, 4);
    p.fillPath(path, isDown() ? QColor(0xD0, 0xD0, 0xD0) : QColor(0xF2, 0xF2, 0xF2));
    p.setPen(QColor(0xB0, 0xB0, 0xB0));
    p.drawPath(path);
  }
  const QColor textColor = tint_.isValid() ? tint_ : QColor(Qt::black);
  QRect textRect = rect();
  if (!imageName_.isEmpty()) {
    // The image side is clamped to 8..22. A button 60 tall with a font height of 14 leaves 36,
    // which is cut to 22.
    const int side = std::min(22, std::max(8, height() - fontMetrics().height() - 10));
    const QImage img = tinted(imageNamed(imageName_, QSize(side, side)), tint_);
    const int textH = text().isEmpty() ? 0 : fontMetrics().height();
    // Centres the block of image, 2-pixel gap and text line vertically. When the title is empty,
    // textH is 0 and only the image is centred.
    const int top = (height() - side - textH - 2) / 2;
    p.drawImage(QRect((width() - side) / 2, top, side, side), img);
    textRect = QRect(0, top + side + 2, width(), textH);
  }
  if (!text().isEmpty()) {
    p.setPen(textColor);
    p.drawText(textRect, Qt::AlignCenter, text());
  }
  // The pressed shade is drawn last, over contents and bezel, so it also darkens buttons that are
  // not bordered.
  if (isDown()) p.fillRect(rect(), QColor(0, 0, 0, 30));
}

ImageView::ImageView(QWidget* parent) : QLabel(parent) { setAlignment(Qt::AlignCenter); }

void ImageView::setImageName(const QString& name) {
  imageName_ = name;
  image_ = QImage();
  render();
}

void ImageView::setImage(const QImage& image) {
  imageName_.clear();
  image_ = image;
  render();
}

void ImageView::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  render();
}

void ImageView::render() {
  if (width() <= 0 || height() <= 0) return;
  // A set image_ wins over the name, and it is stretched without keeping its aspect. A zero-sized
  // view returns early; resizeEvent renders again once the view has a size.
  if (!image_.isNull()) {
    setPixmap(QPixmap::fromImage(image_.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  } else if (!imageName_.isEmpty()) {
    setPixmap(QPixmap::fromImage(imageNamed(imageName_, size())));
  } else {
    clear();
  }
}

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
  setEditable(true);
  setInsertPolicy(QComboBox::NoInsert);
}

void ComboBox::removeAllItems() {
  // QComboBox::clear() would also empty the edit text, so the text is saved and put back.
  const QString text = currentText();
  clear();
  setEditText(text);
}

void ComboBox::setCompletes(bool on) {
  // Asking for the current state returns early, so a completer is never replaced needlessly. The
  // completer runs over the combo's own model, so typed text completes inline to list entries
  // regardless of case.
  if (on == completes()) return;
  if (on) {
    auto* c = new QCompleter(model(), this);
    c->setCompletionMode(QCompleter::InlineCompletion);
    c->setCaseSensitivity(Qt::CaseInsensitive);
    setCompleter(c);
  } else {
    setCompleter(nullptr);
  }
}

bool ComboBox::completes() const { return completer() != nullptr; }

void consoleLine(const std::string& line) {
  std::string_view shown = line;
  std::string cut;
  if (line.size() > kMaxConsoleLineBytes) {
    // line[n] is in range here because size exceeds n. With the 16384 cap, a 1048576-byte line
    // prints its first 16384 bytes and then "... (1048576 bytes)".
    size_t n = kMaxConsoleLineBytes;
    while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;  // whole characters
    shown = shown.substr(0, n);
    cut = "... (" + std::to_string(line.size()) + " bytes)";
  }
  // The two parts are written separately, then the newline. The flush makes each line appear at
  // once even when stdout is a buffered pipe.
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fwrite(cut.data(), 1, cut.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void consoleLine(const QString& line) { consoleLine(line.toStdString()); }

std::string_view replyBody(const QByteArray& data) {
  // No bytes are copied: the view points into data's buffer.
  return std::string_view(data.constData(), static_cast<size_t>(data.size()));
}

void consoleDecodingFailure(const DecodingError& error) {
  consoleLine(error.description());
  consoleLine(QStringLiteral("Decoding failed"));
}
