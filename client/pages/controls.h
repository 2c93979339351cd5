// Small controls shared by the home window and the pages.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QString>

#include <cstddef>
#include <string_view>

#include "models/decoding.h"

// A push button in the toolkit's manner: a title, an optional named image drawn above the
// title, a content tint that colours both, and an optional bezel. A button that is not bordered
// draws no bezel, so only its layer (if any) shows behind the contents.
class Button : public QAbstractButton {
  Q_OBJECT
 public:
  // Bezel style 8: the textured square bezel.
  static constexpr int kTexturedSquare = 8;

  explicit Button(const QString& title = {}, QWidget* parent = nullptr);

  QString title() const { return text(); }
  void setTitle(const QString& title) { setText(title); }
  // An invalid colour means no tint: the title is black and the image keeps its own colours.
  QColor contentTintColor() const { return tint_; }
  void setContentTintColor(const QColor& color);
  QString imageName() const { return imageName_; }
  void setImageName(const QString& name);
  int bezelStyle() const { return bezelStyle_; }
  void setBezelStyle(int style);
  bool isBordered() const { return bordered_; }
  void setBordered(bool bordered);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor tint_;
  QString imageName_;
  int bezelStyle_ = 1;
  bool bordered_ = true;
};

// Shows the named image scaled into the label; the name stays readable as imageName().
class ImageView : public QLabel {
  Q_OBJECT
 public:
  explicit ImageView(QWidget* parent = nullptr);
  QString imageName() const { return imageName_; }
  void setImageName(const QString& name);
  // Stretches the image over the whole view, both axes independently.
  void setImage(const QImage& image);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();
  QString imageName_;
  QImage image_;
};

// An editable combo box (a list of choices the user may overtype).
// removeAllItems() keeps the typed text: QComboBox::clear() would empty it.
class ComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit ComboBox(QWidget* parent = nullptr);
  void removeAllItems();
  void setCompletes(bool on);
  bool completes() const;
  QString stringValue() const { return currentText(); }
  void setStringValue(const QString& text) { setEditText(text); }
  // Whether an entry of the list is selected (not merely typed text).
  bool hasSelectedItem() const { return count() > 0 && currentIndex() >= 0; }
};

// Writes one line to standard output and flushes (the client's diagnostics). The agent's replies
// are printed through it, so a line is cut after kMaxConsoleLineBytes and ends with its length.
inline constexpr size_t kMaxConsoleLineBytes = 16 * 1024;
void consoleLine(const QString& line);
void consoleLine(const std::string& line);
// A reply body as the decoders take it (a view of data, which must outlive it).
std::string_view replyBody(const QByteArray& data);
// Reports a reply that did not decode: the decoder's error line, then "Decoding failed".
void consoleDecodingFailure(const DecodingError& error);
