/*
 * Builds the settings page: a read-only combo box for the portal address and a pop-up of log level
 * titles. setUp runs on every appearance and on each "UpdateView" notification, through the
 * observer added in viewDidLoad. It reads the "Settings" model from Service, splits its log level
 * text into titles and reloads the pop-up. It also records which entry is selected right after
 * loading. A user's choice in the pop-up reaches popUpSelectionDidChange, which compares the
 * choice with the recorded entry and does nothing more.
 */
#include "pages/settings_view_controller.h"

#include <QLineEdit>

#include "app/service.h"
#include "core/notification_center.h"
#include "pages/page_style.h"
#include "ui/color.h"
#include "ui/view_extensions.h"

SettingsViewController::SettingsViewController(QWidget* parent) : ViewController(parent) {
  makeLabel(this, tr("Authenticated Portal"), 11, QRect(20, 20, 320, 20), QColor(0x82, 0x82, 0x82));
  authenticatedPortalLabel = new ComboBox(this);
  authenticatedPortalLabel->setGeometry(20, 42, 320, 30);
  authenticatedPortalLabel->setFont(robotoCondensed(13));
  authenticatedPortalLabel->lineEdit()->setReadOnly(true);

  makeLabel(this, tr("Log Level"), 11, QRect(20, 92, 320, 20), QColor(0x82, 0x82, 0x82));
  logLevelPopUp = new QComboBox(this);
  logLevelPopUp->setGeometry(20, 114, 160, 30);
  logLevelPopUp->setFont(robotoCondensed(13));
  // activated is emitted for a user's choice, not for the clear and addItems calls in setUp.
  connect(logLevelPopUp, &QComboBox::activated, this, [this] { popUpSelectionDidChange(logLevelPopUp); });
}

void SettingsViewController::viewDidLoad() {
  // The observer reruns setUp, so a notification refreshes the portal text and the titles.
  NotificationCenter::defaultCenter().addObserver(this, "UpdateView", [this](const Notification&) { setUp(); });
  QPalette pal = logLevelPopUp->palette();
  pal.setColor(QPalette::ButtonText, Qt::black);
  pal.setColor(QPalette::Text, Qt::black);
  logLevelPopUp->setPalette(pal);
  if (ViewLayer* layer = layerOf(logLevelPopUp)) {
    layer->setBorderWidth(1.0);
    layer->setBorderColor(qColorRgb(0x828282));
    layer->setCornerRadius(5.0);
  }
  authenticatedPortalLabel->setCompletes(true);
}

void SettingsViewController::viewWillAppear() { setUp(); }

void SettingsViewController::setUp() {
  getSettingsData();
  // Clearing first keeps titles from piling up across appearances.
  logLevelPopUp->clear();
  // If getSettingsData returned early, these are the titles from the previous successful read, or
  // none at all.
  logLevelPopUp->addItems(popUpButtonTitles_);
  // Adding items to an empty combo box selects entry 0, so this is 0 once titles exist and -1
  // while the list is empty.
  popUpInitiallySelectedItem = logLevelPopUp->currentIndex();
  setBackgroundColor(logLevelPopUp, qColorRgb(0x828282));
  // The combo box paints its own face over the layer: give the face the same colour.
  QPalette pal = logLevelPopUp->palette();
  pal.setColor(QPalette::Button, qColorRgb(0x828282));
  logLevelPopUp->setPalette(pal);
}

void SettingsViewController::getSettingsData() {
  const std::optional<SettingsModel> settings = Service::sharedInstance().getSettings(QStringLiteral("Settings"));
  // With no settings or no log level, the portal label is left unchanged too, even if cCPUrl is
  // present.
  if (!settings || !settings->logLevel) return;
  // Every "/" splits, so empty titles are kept.
  popUpButtonTitles_ = QString::fromStdString(*settings->logLevel).split(QLatin1Char('/'), Qt::KeepEmptyParts);
  // An absent cCPUrl shows "Not Available".
  authenticatedPortalLabel->setStringValue(settings->cCPUrl ? QString::fromStdString(*settings->cCPUrl)
                                                            : QStringLiteral("Not Available"));
}

void SettingsViewController::popUpSelectionDidChange(QObject*) {
  // The level shown is informational only: nothing is sent or stored either way.
  (void)(logLevelPopUp->currentIndex() == popUpInitiallySelectedItem);
}
