/*
 * Builds the page area as a stacked widget holding six pages in the order of the Page enum, and
 * switches pages when names are posted on the default notification centre. The More pop-up posts
 * "About" or "Settings". Once viewDidLoad() has registered the tab controller's handlers, the tab
 * controller selects the matching page. The page accessors cast the widget found at a fixed index,
 * so the order of the addWidget calls and the enum values must stay in step.
 */
#include "home/custom_tab_view_controller.h"

#include <QResizeEvent>

#include "core/notification_center.h"
#include "pages/about_view_controller.h"
#include "pages/messages_view_controller.h"
#include "pages/page_style.h"
#include "pages/routes_view_controller.h"
#include "pages/settings_view_controller.h"
#include "pages/statistics_view_controller.h"
#include "pages/status_view_controller.h"
#include "ui/color.h"
#include "ui/view_extensions.h"

CustomTabViewController::CustomTabViewController(QWidget* parent)
    : ViewController(parent), tabView_(new QStackedWidget(this)) {
  // The tab items, in the order of the indexes; the tab strip itself is not shown.
  tabView_->addWidget(new StatusViewController);
  tabView_->addWidget(new StatisticsViewController);
  tabView_->addWidget(new MessagesViewController);
  tabView_->addWidget(new RoutesViewController);
  tabView_->addWidget(new AboutViewController);
  tabView_->addWidget(new SettingsViewController);
  tabView_->setCurrentIndex(kStatus);
}

void CustomTabViewController::viewDidLoad() {
  auto& center = NotificationCenter::defaultCenter();
  // Passing this as the observer ends each registration when the controller is destroyed. Until
  // viewDidLoad() runs, posted names select no page.
  center.addObserver(this, "About", [this](const Notification&) { selectAbout(); });
  center.addObserver(this, "Statistics", [this](const Notification&) { selectStatistics(); });
  center.addObserver(this, "Status", [this](const Notification&) { selectStatus(); });
  center.addObserver(this, "Message", [this](const Notification&) { selectMessage(); });
  center.addObserver(this, "Settings", [this](const Notification&) { selectSettings(); });
  center.addObserver(this, "RouteDetails", [this](const Notification&) { selectRouteDetails(); });
}

void CustomTabViewController::resizeEvent(QResizeEvent* event) {
  ViewController::resizeEvent(event);
  // Geometry is set by hand here, so the pages follow every resize of the controller.
  tabView_->setGeometry(rect());
}

void CustomTabViewController::select(int index) {
  // Out-of-range indexes and the page already shown are ignored; for example, select(6) with six
  // pages returns at once.
  if (index < 0 || index >= tabView_->count() || index == tabView_->currentIndex()) return;
  tabView_->setCurrentIndex(index);
}

StatusViewController* CustomTabViewController::statusPage() const {
  // The cast relies on the constructor having put a StatusViewController at kStatus; moving a page
  // changes what every accessor returns.
  return static_cast<StatusViewController*>(tabView_->widget(kStatus));
}
StatisticsViewController* CustomTabViewController::statisticsPage() const {
  return static_cast<StatisticsViewController*>(tabView_->widget(kStatistics));
}
MessagesViewController* CustomTabViewController::messagesPage() const {
  return static_cast<MessagesViewController*>(tabView_->widget(kMessages));
}
RoutesViewController* CustomTabViewController::routesPage() const {
  return static_cast<RoutesViewController*>(tabView_->widget(kRouteDetails));
}
AboutViewController* CustomTabViewController::aboutPage() const {
  return static_cast<AboutViewController*>(tabView_->widget(kAbout));
}
SettingsViewController* CustomTabViewController::settingsPage() const {
  return static_cast<SettingsViewController*>(tabView_->widget(kSettings));
}

MoreViewController::MoreViewController(QWidget* parent) : ViewController(parent) {
  // Qt::Popup makes the panel a pop-up window that closes when the user clicks outside it.
  setWindowFlags(Qt::Popup);
  resize(160, 84);
  aboutButton = new Button(tr("About"), this);
  aboutButton->setGeometry(12, 10, 136, 28);
  aboutButton->setFont(robotoCondensed(13));
  settingsButton = new Button(tr("Settings"), this);
  settingsButton->setGeometry(12, 46, 136, 28);
  settingsButton->setFont(robotoCondensed(13));
  // Each button passes itself as sender, which the handlers ignore; they only post the page name.
  connect(aboutButton, &QAbstractButton::clicked, this, [this] { about(aboutButton); });
  connect(settingsButton, &QAbstractButton::clicked, this, [this] { settings(settingsButton); });
}

void MoreViewController::viewDidLoad() {
  setBackgroundColor(this, qColorRgb(0xFEFEFE));
  // With Settings hidden the panel offers only About, though settings() still posts "Settings" if
  // it is called.
  settingsButton->setHidden(true);
}

void MoreViewController::about(QObject*) { NotificationCenter::defaultCenter().post(QStringLiteral("About")); }

void MoreViewController::settings(QObject*) { NotificationCenter::defaultCenter().post(QStringLiteral("Settings")); }
