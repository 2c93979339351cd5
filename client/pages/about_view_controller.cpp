/*
 * Builds the About page as four bordered panels stacked at fixed heights, then fills two value
 * labels from the agent. setUp runs each time the page appears and on every "UpdateView"
 * notification once the view has loaded. It restyles the panels, blanks both value labels and asks
 * the agent for its version, after registering the page as NetworkHelper's about delegate. The
 * reply comes back through updateUIAbout, which decodes it and posts the label changes to the
 * page's thread. The time shown comes from the shared loginTime global, not from the reply.
 */
#include "pages/about_view_controller.h"

#include "core/app_globals.h"
#include "core/notification_center.h"
#include "models/models.h"
#include "pages/controls.h"
#include "pages/page_style.h"
#include "ui/view_extensions.h"

namespace {

// Each panel is 320 by 72, and the constructor steps y by 86 (14, 100, 186, 272), which leaves a
// 14-pixel gap between panels. setWantsLayer gives the panel the layer whose corners setUp rounds
// later.
QWidget* makePanel(QWidget* parent, int y) {
  auto* panel = new QWidget(parent);
  panel->setGeometry(20, y, 320, 72);
  ViewLayer* layer = setWantsLayer(panel);
  layer->setBorderWidth(1.0);
  layer->setBorderColor(QColor(0xD6, 0xD6, 0xD6));
  return panel;
}

}  // namespace

// Only the value labels and panels are kept in members; the captions belong to their panel through
// Qt parenting. Both value labels start empty and get text only in updateUIAbout.
AboutViewController::AboutViewController(QWidget* parent) : ViewController(parent) {
  corvaneCloudView = makePanel(this, 14);
  auto* logo = new ImageView(corvaneCloudView);
  logo->setGeometry(12, 16, 40, 40);
  logo->setImageName(QStringLiteral("Logo-s"));
  makeLabel(corvaneCloudView, tr("Corvane Cloud Connect"), 17, QRect(64, 14, 250, 26));
  makeLabel(corvaneCloudView, tr("Secure access to your organisation's network"), 10, QRect(64, 40, 250, 18),
            QColor(0x82, 0x82, 0x82));

  timeLabelView = makePanel(this, 100);
  makeLabel(timeLabelView, tr("Logged in since"), 11, QRect(12, 8, 296, 20), QColor(0x82, 0x82, 0x82));
  dateTimeLabel = makeLabel(timeLabelView, QString(), 15, QRect(12, 30, 296, 30));

  versionView = makePanel(this, 186);
  makeLabel(versionView, tr("Version"), 11, QRect(12, 8, 296, 20), QColor(0x82, 0x82, 0x82));
  versionLabel = makeLabel(versionView, QString(), 15, QRect(12, 30, 296, 30));

  ipAddressView = makePanel(this, 272);
  makeLabel(ipAddressView, tr("Agent"), 11, QRect(12, 8, 296, 20), QColor(0x82, 0x82, 0x82));
  makeLabel(ipAddressView, tr("Local service on this device"), 13, QRect(12, 30, 296, 30));
}

void AboutViewController::viewDidLoad() {
  // Each "UpdateView" posted after this registration reruns setUp, with or without viewWillAppear.
  NotificationCenter::defaultCenter().addObserver(this, "UpdateView", [this](const Notification&) { setUp(); });
}

void AboutViewController::viewWillAppear() { setUp(); }

void AboutViewController::setUp() {
  for (QWidget* panel : {corvaneCloudView.data(), timeLabelView.data(), versionView.data(), ipAddressView.data()}) {
    setBackgroundColor(panel, QColor(Qt::transparent));
    layerOf(panel)->setCornerRadius(5.0);
  }
  setBackgroundColor(this, QColor(Qt::transparent));
  // Blanking first means a reply that fails to decode leaves both labels empty rather than showing
  // the previous values.
  dateTimeLabel->setText(QString());
  versionLabel->setText(QString());

  URLRequest request(agentUrl("/oper/query/version"));
  // The delegate is set before the request is sent, so the reply is routed to this page.
  NetworkHelper::sharedInstance().setAboutDelegate(this);
  NetworkHelper::sharedInstance().dataTask(request, tabs::kAbout);
}

void AboutViewController::updateUIAbout(const QByteArray& data) {
  const auto decoded = VersionModel::decode(replyBody(data));
  // On failure the method returns before the queued update, so even the login time stays blank.
  if (!decoded) {
    consoleDecodingFailure(decoded.error());
    return;
  }
  consoleLine(decoded.value().description());
  // A reply without a version shows an empty version while the login time is still filled in.
  const QString version = QString::fromStdString(decoded.value().version.value_or(std::string()));
  // The queued call runs later on the page's thread. The version is captured by value, but
  // loginTime is read when the lambda runs, not when the reply arrived.
  QMetaObject::invokeMethod(
      this,
      [this, version] {
        dateTimeLabel->setText(loginTime);
        versionLabel->setText(version);
      },
      Qt::QueuedConnection);
}
