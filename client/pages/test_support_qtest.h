// Helpers shared by the window and page QtTests: stdout capture, pixel checks, the fake agent.
#pragma once

#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QTest>
#include <QWidget>
#include <cstdio>
#include <memory>
#include <string>

#include "ui/color.h"

// How long a test waits for a state the event loop, a worker thread or the fake agent brings
// about (QTRY_*_WITH_TIMEOUT, signal spies). A wait that succeeds ends at once; the limit only
// ends a test that would otherwise hang, so it is wide enough for a loaded two-core machine.
inline constexpr int kTryTimeoutMs = 30000;

// Redirects standard output into a temporary file until text() or destruction.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  // Everything written so far, while the capture goes on.
  std::string peek() {
    std::fflush(stdout);
    return readAll();
  }
  // Everything written so far; output goes back to the terminal after the first call.
  std::string text() {
    restore();
    return readAll();
  }

 private:
  std::string readAll() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

inline bool sameColor(const QColor& a, const QColor& b, int tolerance = 3) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// The colour at `point` (in `widget`'s coordinates) of a fresh rendering of `root`.
inline QColor pixelAt(QWidget* root, QWidget* widget, QPoint point) {
  const QImage image = root->grab().toImage();
  const QPoint p = widget->mapTo(root, point);
  return image.pixelColor(p * image.devicePixelRatio());
}

#define CEA_COMPARE_COLOR(actual, rgb)                                                                             \
  do {                                                                                                             \
    const QColor a_ = (actual);                                                                                    \
    const QColor e_ = qColorRgb(rgb);                                                                              \
    if (!sameColor(a_, e_)) QFAIL(qPrintable(QStringLiteral("colour %1, expected %2").arg(a_.name(), e_.name()))); \
  } while (0)

// Whether any pixel of `widget`'s area in a rendering of `root` is close to `rgb`.
inline bool anyPixelNear(QWidget* root, QWidget* widget, const QColor& color, int tolerance = 24) {
  const QImage image = root->grab().toImage();
  const QRect r(widget->mapTo(root, QPoint(0, 0)), widget->size());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (sameColor(image.pixelColor(x, y), color, tolerance)) return true;
  return false;
}

// A page of the client window's size, shown.
template <typename Page>
std::unique_ptr<Page> showPage() {
  auto page = std::make_unique<Page>();
  page->resize(360, 390);
  page->show();
  return page;
}
