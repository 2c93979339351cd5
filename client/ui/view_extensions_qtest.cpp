// Layer-backed views, the aspect-fill image view and the table cells' drawing rules.
#include <QApplication>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>

#include "ui/color.h"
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
    MessageTableCell cell;
    cell.resize(200, 40);
    cell.messageLabel->setText("Saved preferences");
    cell.timeStampLabel->setText("Dec 12 15:04:05");
    QPalette p = cell.messageLabel->palette();
    p.setColor(QPalette::WindowText, Qt::red);
    cell.messageLabel->setPalette(p);
    cell.timeStampLabel->setPalette(p);
    render(cell);
    QCOMPARE(cell.messageLabel->palette().color(QPalette::WindowText), qColorRgb(0x060606));
    QCOMPARE(cell.timeStampLabel->palette().color(QPalette::WindowText), qColorRgb(0x989898));
    QCOMPARE(backgroundColor(cell.separatorView).value(), separatorGrey());
  }

  void everySeparatorIsGrey() {
    RoutesTableCellView routes;
    StatusTableCell status;
    StatisticTableCellView statistic;
    routes.resize(200, 30);
    status.resize(200, 30);
    statistic.resize(200, 30);
    routes.separatorViewTop->hide();
    render(routes);
    render(status);
    render(statistic);
    QCOMPARE(backgroundColor(routes.separatorView).value(), separatorGrey());
    QCOMPARE(backgroundColor(routes.separatorViewTop).value(), separatorGrey());
    QVERIFY(routes.separatorViewTop->isHidden());  // coloured, still hidden
    QCOMPARE(backgroundColor(status.separatorView).value(), separatorGrey());
    QCOMPARE(backgroundColor(statistic.separatorView).value(), separatorGrey());

    // Re-applied after someone else changed it.
    setBackgroundColor(status.separatorView, Qt::black);
    render(status);
    QCOMPARE(backgroundColor(status.separatorView).value(), separatorGrey());
  }

  void cellWithoutAnOutletStillPaints() {
    MessageTableCell cell;
    cell.resize(100, 30);
    delete cell.separatorView.data();
    render(cell);  // the missing outlet's step is skipped
    QCOMPARE(cell.messageLabel->palette().color(QPalette::WindowText), qColorRgb(0x060606));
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
};

QTEST_MAIN(ViewExtensionsTest)
#include "view_extensions_qtest.moc"
