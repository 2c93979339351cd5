#include "pages/status_view_controller.h"

#include <QThreadPool>

#include "core/app_globals.h"
#include "core/notification_center.h"
#include "models/models.h"
#include "pages/controls.h"
#include "pages/page_style.h"
#include "ui/color.h"
#include "ui/view_extensions.h"

namespace {

// One panel: a frame view with the fill view inset by two points, and a caption. Panels start
// neutral: only a decoded reply says whether the session, heartbeat or tunnel is good or bad.
QWidget* makePanel(QWidget* parent, int y, const QString& caption, QPointer<QWidget>& border, QPointer<QWidget>& fill) {
  border = new QWidget(parent);
  border->setGeometry(20, y, 320, 100);
  setBackgroundColor(border, qColorRgb(StatusViewController::kNeutralFrame));
  layerOf(border)->setCornerRadius(6.0);
  fill = new QWidget(border);
  fill->setGeometry(2, 2, 316, 96);
  setBackgroundColor(fill, qColorRgb(StatusViewController::kNeutralFill));
  makeLabel(fill, caption, 11, QRect(12, 6, 290, 20), QColor(0x40, 0x40, 0x40));
  return fill;
}

}  // namespace

StatusViewController::StatusViewController(QWidget* parent) : ViewController(parent) {
  QWidget* session = makePanel(this, 14, tr("User Status"), userStatusBorder, userStatusView);
  // Shortened in the middle: " Logged-in" after a long user name stays readable.
  auto* label = makeLabel(session, QString(), 17, QRect(12, 28, 290, 28));
  label->setElideMode(Qt::ElideMiddle);
  loggedinLabel = label;
  loggedinTime = makeLabel(session, QString(), 11, QRect(12, 60, 290, 24));
  loginUserName = makeLabel(session, QString(), 11, QRect(12, 60, 290, 24));
  loginUserName->hide();

  QWidget* pulse = makePanel(this, 128, tr("Heartbeat"), userPulseBorder, userPulseView);
  heartBeat = makeLabel(pulse, QString(), 22, QRect(12, 32, 290, 40));

  QWidget* tunnel = makePanel(this, 242, tr("Tunnel Interface"), tunnelViewBorder, tunnelView);
  auto* ip = makeLabel(tunnel, QString(), 17, QRect(12, 32, 290, 40));
  ip->setElideMode(Qt::ElideMiddle);  // a shortened address must not look like a whole one
  tunnelIp = ip;
}

void StatusViewController::viewDidLoad() {
  auto& center = NotificationCenter::defaultCenter();
  center.addObserver(this, "UpdateView", [this](const Notification&) { setUp(); });
  center.addObserver(this, "AgentNotRunning", [this](const Notification&) { showNeutral(); });
}

void StatusViewController::showNeutral() {
  // Nothing is known while the agent does not answer: neither good nor bad, and no old texts.
  for (QWidget* frame : {userStatusBorder.data(), userPulseBorder.data(), tunnelViewBorder.data()})
    setBackgroundColor(frame, qColorRgb(kNeutralFrame));
  for (QWidget* fill : {userStatusView.data(), userPulseView.data(), tunnelView.data()})
    setBackgroundColor(fill, qColorRgb(kNeutralFill));
  for (QLabel* text : {loggedinLabel.data(), loggedinTime.data(), heartBeat.data(), tunnelIp.data()}) text->clear();
}

void StatusViewController::viewWillAppear() {
  setUp();
  setWantsLayer(this);
}

void StatusViewController::setUp() {
  // The fills keep the state of the last decoded reply (neutral before the first one): painting
  // them good here would show a healthy session while the agent is down or answers garbage.
  for (QWidget* v : {userStatusView.data(), userPulseView.data(), tunnelView.data()}) {
    if (ViewLayer* layer = v ? layerOf(v) : nullptr) layer->setCornerRadius(5.0);
  }
  getStatusData();
}

void StatusViewController::getStatusData() {
  // The slot is written here, on the main thread, so that the reply (read on another queue)
  // always finds this page; the request itself is prepared at background priority.
  NetworkHelper::sharedInstance().setStatusDelegate(this);
  QThreadPool::globalInstance()->start([] {
    URLRequest request(agentUrl("/oper/query/status"));
    NetworkHelper::sharedInstance().dataTask(request, tabs::kStatus);
  });
}

void StatusViewController::updateUIStatus(const QByteArray& data) {
  QMetaObject::invokeMethod(
      this, [this, data] { apply(data); }, Qt::QueuedConnection);
}

void StatusViewController::apply(const QByteArray& data) {
  const auto decoded = StatusModel::decode(replyBody(data));
  if (!decoded) {
    consoleDecodingFailure(decoded.error());
    return;
  }
  const StatusModel& s = decoded.value();
  consoleLine(s.description());

  auto text = [](const OptString& v) { return QString::fromStdString(v.value_or(std::string())); };
  if (s.loginState == "Login") {
    setBackgroundColor(userStatusBorder, qColorRgb(kGoodFrame));
    setBackgroundColor(tunnelViewBorder, qColorRgb(kGoodFrame));
    setBackgroundColor(userStatusView, qColorRgb(kGoodFill));
    setBackgroundColor(tunnelView, qColorRgb(kGoodFill));
    loggedinTime->setText(text(s.loginEventTime));
    loginTime = loggedinTime->text();
    loggedinLabel->setText(QStringLiteral("Logged-in"));
    const QString user = text(s.loginUserName);
    if (!user.isEmpty()) loggedinLabel->setText(user + QStringLiteral(" Logged-in"));
  } else {
    setBackgroundColor(tunnelViewBorder, qColorRgb(kBadFrame));
    setBackgroundColor(userStatusBorder, qColorRgb(kBadFrame));
    setBackgroundColor(tunnelView, qColorRgb(kBadFill));
    setBackgroundColor(userStatusView, qColorRgb(kBadFill));
    loggedinLabel->setText(QStringLiteral("Logged-out"));
    loggedinTime->setText(text(s.logoutEventTime));
  }
  if (!s.heartbeatok) return;
  const bool up = *s.heartbeatok;
  setBackgroundColor(userPulseBorder, qColorRgb(up ? kGoodFrame : kBadFrame));
  setBackgroundColor(userPulseView, qColorRgb(up ? kGoodFill : kBadFill));
  heartBeat->setText(up ? QStringLiteral("UP") : QStringLiteral("DOWN"));
  tunnelIp->setText(text(s.utunIp));
}
