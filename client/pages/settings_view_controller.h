// Settings page: the portal address and the log level titles, both from the application's own
// resource "Settings". Nothing is sent to the agent and nothing is stored.
#pragma once

#include <QComboBox>
#include <QPointer>

#include "pages/controls.h"
#include "pages/view_controller.h"

class SettingsViewController : public ViewController {
  Q_OBJECT
 public:
  explicit SettingsViewController(QWidget* parent = nullptr);

  QPointer<ComboBox> authenticatedPortalLabel;
  QPointer<QComboBox> logLevelPopUp;
  // The pop-up's selected entry right after its titles were last loaded (-1: none).
  int popUpInitiallySelectedItem = -1;

  void setUp();
  void getSettingsData();
  void popUpSelectionDidChange(QObject* sender);
  // The combo-box data source: it never offers entries.
  int numberOfItems(QComboBox*) const { return static_cast<int>(comboBoxDataSource_.size()); }
  const QStringList& popUpButtonTitles() const { return popUpButtonTitles_; }

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;

 private:
  QStringList popUpButtonTitles_;
  QStringList comboBoxDataSource_;
};
