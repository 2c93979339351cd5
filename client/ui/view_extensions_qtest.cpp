// Layer-backed views, the aspect-fill image view, the table cells' drawing rules and the
// one-line label that shortens what does not fit.
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include "pages/test_support_qtest.h"
#include "ui/color.h"
#include "ui/elided_label.h"
#include "ui/table_cells.h"
#include "ui/view_extensions.h"

namespace {

QImage render(QWidget& w) {
  w.ensurePolished();
  QImage img(w.size(), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  w.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);  // without the window background
  return img;
}

QImage twoColours(int w, int h, Qt::Orientation split) {
  QImage img(w, h, QImage::Format_ARGB32);
  QPainter p(&img);
  if (split == Qt::Horizontal) {
    p.fillRect(0, 0, w / 2, h, Qt::red);
    p.fillRect(w / 2, 0, w - w / 2, h, Qt::blue);
  } else {
    p.fillRect(0, 0, w, h / 2, Qt::red);
    p.fillRect(0, h / 2, w, h - h / 2, Qt::blue);
  }
  return img;
}

bool sameGrey(const QColor& c, int level, int tolerance = 3) {
  return std::abs(c.red() - level) <= tolerance && std::abs(c.green() - level) <= tolerance &&
         std::abs(c.blue() - level) <= tolerance;
}

}  // namespace

class ViewExtensionsTest : public QObject {
  Q_OBJECT
 private slots:
  void backgroundColorLivesInTheLayer() {
    QWidget v;
    v.resize(10, 10);
    QVERIFY(!backgroundColor(&v).has_value());
    QCOMPARE(layerOf(&v), nullptr);  // reading does not make it layer-backed

    setBackgroundColor(&v, qColorRgb(0x1795E2));
    QVERIFY(layerOf(&v));
    QCOMPARE(backgroundColor(&v).value(), QColor(23, 149, 226));
    QCOMPARE(QColor(render(v).pixel(5, 5)), QColor(23, 149, 226));

    // Only the background changes; other layer settings stay.
    layerOf(&v)->setCornerRadius(3);
    setBackgroundColor(&v, std::nullopt);
    QVERIFY(layerOf(&v));  // still layer-backed
    QVERIFY(!backgroundColor(&v).has_value());
    QCOMPARE(layerOf(&v)->cornerRadius(), 3.0);
    QCOMPARE(qAlpha(render(v).pixel(5, 5)), 0);
  }

  void noColourWrittenToAPlainViewMakesItLayerBacked() {
    QWidget v;
    setBackgroundColor(&v, std::nullopt);
    QVERIFY(layerOf(&v));
    QVERIFY(!backgroundColor(&v).has_value());
  }

  void aspectFillCoversTheView_data() {
    QTest::addColumn<QSize>("view");
    QTest::addColumn<QSize>("image");
    QTest::addColumn<int>("split");
    QTest::newRow("wide image, square view") << QSize(40, 40) << QSize(20, 10) << int(Qt::Horizontal);
    QTest::newRow("tall image, wide view") << QSize(60, 20) << QSize(10, 40) << int(Qt::Vertical);
    QTest::newRow("same ratio") << QSize(30, 30) << QSize(10, 10) << int(Qt::Horizontal);
  }
  void aspectFillCoversTheView() {
    QFETCH(QSize, view);
    QFETCH(QSize, image);
    QFETCH(int, split);
    ImageAspectFillView v;
    v.resize(view);
    v.setImage(twoColours(image.width(), image.height(), Qt::Orientation(split)));
    const QImage out = render(v);
    // Every pixel is covered; no empty bands.
    for (int y = 0; y < out.height(); ++y)
      for (int x = 0; x < out.width(); ++x) QCOMPARE(qAlpha(out.pixel(x, y)), 255);
    // Centred and scaled by the larger factor: both halves show, split at the centre line.
    if (split == Qt::Horizontal) {
      QCOMPARE(QColor(out.pixel(1, view.height() / 2)), QColor(Qt::red));
      QCOMPARE(QColor(out.pixel(view.width() - 2, view.height() / 2)), QColor(Qt::blue));
    } else {
      QCOMPARE(QColor(out.pixel(view.width() / 2, 1)), QColor(Qt::red));
      QCOMPARE(QColor(out.pixel(view.width() / 2, view.height() - 2)), QColor(Qt::blue));
    }
  }

  void eachImageWriteGivesAFreshLayer() {
    ImageAspectFillView v;
    v.resize(10, 10);
    v.setImage(twoColours(4, 4, Qt::Horizontal));
    ViewLayer* first = layerOf(&v);
    QVERIFY(first);
    first->setBackgroundColor(Qt::green);
    v.setImage(QImage());
    QVERIFY(layerOf(&v));
    QVERIFY(!layerOf(&v)->backgroundColor().has_value());  // a plain new layer
    QVERIFY(layerOf(&v)->contents().isNull());
    QVERIFY(v.image().isNull());
    QCOMPARE(qAlpha(render(v).pixel(5, 5)), 0);
  }

  void imageKnownAtConstructionIsShownAtOnce() {
    ImageAspectFillView v(twoColours(8, 8, Qt::Horizontal));
    v.resize(16, 16);
    QVERIFY(layerOf(&v));
    QCOMPARE(QColor(render(v).pixel(1, 8)), QColor(Qt::red));
  }

  void messageCellColoursAtEveryPaint() {
    MessageTableCell* cell = new MessageTableCell;
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), "Saved preferences", CellRole::Message);
    model.setData(model.index(0, 0), "Dec 12 15:04:05", CellRole::TimeStamp);
    model.setData(model.index(0, 0), "1", CellRole::Number);
    QTableView table;
    table.setModel(&model);
    table.setItemDelegate(cell);
    cell->setParent(&table);
    table.resize(240, 60);
    table.setColumnWidth(0, 200);
    table.setRowHeight(0, 40);
    // Colours set on the outlets before a paint do not survive it.
    cell->layoutRow(QRect(0, 0, 200, 40), model.index(0, 0));
    cell->messageLabel->setTextColor(Qt::red);
    cell->timeStampLabel->setTextColor(Qt::red);
    cell->separatorView->setBackgroundColor(Qt::black);
    const QImage drawn = render(table);
    QCOMPARE(cell->messageLabel->textColor(), qColorRgb(0x060606));
    QCOMPARE(cell->timeStampLabel->textColor(), qColorRgb(0x989898));
    QCOMPARE(cell->separatorView->backgroundColor().value(), separatorGrey());
    // And what is on screen: no red anywhere.
    for (int y = 0; y < drawn.height(); ++y)
      for (int x = 0; x < drawn.width(); ++x) {
        const QColor c(drawn.pixel(x, y));
        QVERIFY2(!(c.red() > 150 && c.green() < 100), qPrintable(QStringLiteral("red at %1,%2").arg(x).arg(y)));
      }
  }

  void everySeparatorIsGrey() {
    RoutesTableCellView routes;
    StatusTableCell status;
    StatisticTableCellView statistic;
    QStandardItemModel model(1, 1);
    const QModelIndex index = model.index(0, 0);
    QStyleOptionViewItem opt;
    opt.rect = QRect(0, 0, 200, 30);
    routes.separatorViewTop->setBackgroundColor(Qt::black);
    for (NSTableCellView* c : std::initializer_list<NSTableCellView*>{&routes, &status, &statistic}) {
      QImage img(200, 30, QImage::Format_ARGB32);
      img.fill(Qt::white);
      QPainter p(&img);
      c->paint(&p, opt, index);
      p.end();
      // The hidden top line is not painted; the bottom line is half grey over white.
      QCOMPARE(QColor(img.pixel(100, 0)), QColor(Qt::white));
      QVERIFY(sameGrey(QColor(img.pixel(100, 29)), (152 + 255) / 2));
    }
    QCOMPARE(routes.separatorView->backgroundColor().value(), separatorGrey());
    QCOMPARE(routes.separatorViewTop->backgroundColor().value(), separatorGrey());
    QVERIFY(routes.separatorViewTop->isHidden());  // coloured, still hidden (not on the first row)
    QCOMPARE(status.separatorView->backgroundColor().value(), separatorGrey());
    QCOMPARE(statistic.separatorView->backgroundColor().value(), separatorGrey());

    // Re-applied after someone else changed it.
    status.separatorView->setBackgroundColor(Qt::black);
    QImage img(200, 30, QImage::Format_ARGB32);
    QPainter again(&img);
    status.paint(&again, opt, index);
    QCOMPARE(status.separatorView->backgroundColor().value(), separatorGrey());
  }

  void cellWithoutAnOutletStillPaints() {
    MessageTableCell cell;
    cell.separatorView = nullptr;  // not connected
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), "x", CellRole::Message);
    QImage img(100, 30, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    QStyleOptionViewItem opt;
    opt.rect = QRect(0, 0, 100, 30);
    cell.paint(&p, opt, model.index(0, 0));  // the missing outlet's step is skipped
    QCOMPARE(cell.messageLabel->textColor(), qColorRgb(0x060606));
  }

  void headerTitlesUseTheThirteenPointFont() {
    QStandardItemModel model(1, 1);
    model.setHeaderData(0, Qt::Horizontal, "Route");
    QFont big;
    big.setPointSize(30);
    big.setBold(true);
    model.setHeaderData(0, Qt::Horizontal, big, Qt::FontRole);
    model.setHeaderData(0, Qt::Horizontal, QColor(Qt::red), Qt::ForegroundRole);
    MyTableHeaderCell header;
    header.setModel(&model);
    header.resize(120, 30);
    QCOMPARE(header.customFont().pointSizeF(), 13.0);
    const QImage drawn = render(header);

    // The same header drawn with the model's font differs: the big bold font is not used.
    QHeaderView plain(Qt::Horizontal);
    plain.setModel(&model);
    plain.resize(120, 30);
    QVERIFY(render(plain) != drawn);
    // The title keeps the model's colour.
    bool red = false;
    for (int y = 0; y < drawn.height() && !red; ++y)
      for (int x = 0; x < drawn.width() && !red; ++x) {
        const QColor c(drawn.pixel(x, y));
        red = c.red() > 150 && c.green() < 100 && c.blue() < 100;
      }
    QVERIFY(red);
  }
  // Hovering a label shows the whole text only when something was cut: a text of two lines
  // that fits on one is painted whole and has nothing to reveal.
  void elidedLabelTipsOnlyWhatWasCut_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("cut");
    QTest::newRow("fits") << "alice Logged-in" << 300 << false;
    QTest::newRow("two lines that fit") << "alice\nLogged-in" << 300 << false;
    QTest::newRow("too wide") << "a-rather-long-user-name@example.com Logged-in" << 90 << true;
    QTest::newRow("two lines too wide") << "a-rather-long-user-name@example.com\nLogged-in" << 90 << true;
  }
  void elidedLabelTipsOnlyWhatWasCut() {
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(bool, cut);
    ElidedLabel label(text);
    label.resize(width, 24);
    label.show();
    QVERIFY(QTest::qWaitForWindowExposed(&label, kTryTimeoutMs));
    QCOMPARE(label.text(), text);
    QCOMPARE(label.isElided(), cut);
    QCOMPARE(label.shownText().contains(QChar(0x2026)), cut);
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, QPoint(10, 10), label.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&label, &help);
    if (cut) {
      QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), text, kTryTimeoutMs);
    } else {
      QTest::qWait(50);
      QVERIFY2(!QToolTip::isVisible(), qPrintable(QToolTip::text()));
    }
    QToolTip::hideText();
  }

  // Texts come from the agent: one that looks like markup is shown as the characters it is (deep
  // markup takes the toolkit minutes to lay out, and deeper still ends the client), and a text of
  // megabytes is painted, measured and hovered without being measured whole.
  void hostileTextsAreShownPlainAndBounded_data() {
    QTest::addColumn<QString>("text");
    QString nested = QStringLiteral("<b>x</b>");
    for (int i = 0; i < 40; ++i) nested += QStringLiteral("<table><tr><td>");
    QTest::newRow("markup") << QStringLiteral("<b>bold</b> and <i>a long tail</i>");
    QTest::newRow("markup nested 40 deep") << nested;
    QTest::newRow("4 MB on one line") << QString(4 * 1024 * 1024, QLatin1Char('a')) + QStringLiteral("<b>end</b>");
  }
  void hostileTextsAreShownPlainAndBounded() {
    QFETCH(QString, text);
    ElidedLabel label(text);
    label.resize(60, 24);
    label.show();
    QVERIFY(QTest::qWaitForWindowExposed(&label, kTryTimeoutMs));
    QCOMPARE(label.text(), text);
    QVERIFY(label.isElided());
    QVERIFY(label.shownText().startsWith(text.left(2)));
    QVERIFY(label.shownText().size() < 100);
    QVERIFY(label.sizeHint().height() < 100);
    QCOMPARE(label.minimumSizeHint().height(), label.sizeHint().height());
    (void)render(label);

    // The tooltip shows the text's characters, at most the bound of them.
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, QPoint(10, 10), label.mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(&label, &help);
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), kTryTimeoutMs);
    const QString tip = QToolTip::text();
    QString shown = tip;
    if (Qt::mightBeRichText(tip)) {
      QTextDocument doc;
      doc.setHtml(tip);
      shown = doc.toPlainText();
    }
    if (text.size() <= kMaxToolTipChars) {
      QCOMPARE(shown, text);
    } else {
      QCOMPARE(shown.size(), kMaxToolTipChars + 1);
      QVERIFY(text.startsWith(shown.left(kMaxToolTipChars)));
    }
    QToolTip::hideText();

    // A table cell paints the same way.
    CellLabel cell;
    cell.setText(text);
    cell.setFrame(QRect(0, 0, 60, 20));
    QVERIFY(cell.isElided());
    QVERIFY(cell.shownText().startsWith(text.left(2)));
    QImage img(80, 20, QImage::Format_ARGB32);
    QPainter p(&img);
    cell.paint(&p);
  }
};

QTEST_MAIN(ViewExtensionsTest)
#include "view_extensions_qtest.moc"
