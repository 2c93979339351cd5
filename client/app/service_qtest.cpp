// The resource loader and the bundled artwork and font.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/resources.h"
#include "app/service.h"

class ServiceTest : public QObject {
  Q_OBJECT
 private:
  QTemporaryDir dir_;
  void write(const char* name, const QByteArray& text) {
    QFile f(dir_.filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }

 private slots:
  void cleanup() { Service::sharedInstance().setResourceRoot(":/json"); }

  void bundledSettingsDecode() {
    const auto s = Service::sharedInstance().getSettings("Settings");
    QVERIFY(s.has_value());
    QVERIFY(s->cCPUrl.has_value());
    QVERIFY(QString::fromStdString(s->cCPUrl.value()).startsWith("https://"));
    QVERIFY(s->logLevel.has_value());
    QCOMPARE(QString::fromStdString(*s->logLevel).split('/').size(), 7);
  }

  void missingResourceGivesNothing() {
    QVERIFY(!Service::sharedInstance().getSettings("NoSuchResource").has_value());
    QVERIFY(!Service::sharedInstance().getSettings("").has_value());
  }

  void decodesEveryTimeAndFailsCleanly() {
    QVERIFY(dir_.isValid());
    Service::sharedInstance().setResourceRoot(dir_.path());
    write("Settings.json", "{}");
    auto s = Service::sharedInstance().getSettings("Settings");
    QVERIFY(s.has_value());
    QVERIFY(!s->cCPUrl && !s->logLevel);

    write("Settings.json", "{\"cCPUrl\":\"https://portal.example\",\"LogLevel\":\"a/b/\"}");
    s = Service::sharedInstance().getSettings("Settings");  // not cached
    QVERIFY(s.has_value());
    QCOMPARE(QString::fromStdString(*s->logLevel), QString("a/b/"));

    write("Settings.json", "not json");
    QVERIFY(!Service::sharedInstance().getSettings("Settings").has_value());
    write("Settings.json", "{\"LogLevel\":3}");
    QVERIFY(!Service::sharedInstance().getSettings("Settings").has_value());
  }

  void unreadableFileGivesNothing() {
    // A directory under the resource's name exists but cannot be read as a file, even by root.
    Service::sharedInstance().setResourceRoot(dir_.path());
    QVERIFY(QDir(dir_.path()).mkpath("Folder.json"));
    QVERIFY(!Service::sharedInstance().getSettings("Folder").has_value());
  }

  void artworkIsBundled() {
    const QStringList names = {"Logo-s",
                               "authorized-i",
                               "authorized-i-h",
                               "status-i",
                               "status-i-h",
                               "statistics-i",
                               "statistics-i-h",
                               "message-i",
                               "message-i-h",
                               "route-i",
                               "route-i-h",
                               "about-i",
                               "about-i-h",
                               "NSStatusAvailable",
                               "NSStatusPartiallyAvailable",
                               "NSStatusUnavailable"};
    for (const QString& name : names) {
      QVERIFY2(hasImageNamed(name), qPrintable(name));
      QVERIFY2(!imageNamed(name).isNull(), qPrintable(name));
      const QImage img = imageNamed(name, QSize(16, 16));
      QCOMPARE(img.size(), QSize(16, 16));
      // Something was drawn.
      bool painted = false;
      for (int y = 0; y < 16 && !painted; ++y)
        for (int x = 0; x < 16 && !painted; ++x) painted = qAlpha(img.pixel(x, y)) > 0;
      QVERIFY2(painted, qPrintable(name));
    }
    QVERIFY(!hasImageNamed("nope"));
    QVERIFY(imageNamed("nope").isNull());
  }

  void fontIsBundled() {
    if (!QFile::exists(":/fonts/RobotoCondensed-Regular.ttf"))
      QSKIP("fonts-roboto-unhinted was not installed at build time");
    QCOMPARE(robotoCondensedFamily(), QString("Roboto Condensed"));
    QCOMPARE(robotoCondensed(12).family(), QString("Roboto Condensed"));
  }
};

QTEST_MAIN(ServiceTest)
#include "service_qtest.moc"
