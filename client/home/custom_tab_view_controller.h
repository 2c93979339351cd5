// The page area's tab view and the More panel.
//
// No control switches a page directly: tab buttons and the More panel post the page's name on
// the default notification centre, and the tab view selects the page registered for that name.
#pragma once

#include <QPointer>
#include <QStackedWidget>

#include "pages/controls.h"
#include "pages/view_controller.h"

class StatusViewController;
class StatisticsViewController;
class MessagesViewController;
class RoutesViewController;
class AboutViewController;
class SettingsViewController;

class CustomTabViewController : public ViewController {
  Q_OBJECT
 public:
  // Tab indexes, in the order of the tab items.
  enum Page { kStatus = 0, kStatistics = 1, kMessages = 2, kRouteDetails = 3, kAbout = 4, kSettings = 5 };

  explicit CustomTabViewController(QWidget* parent = nullptr);

  void selectStatus() { select(kStatus); }
  void selectStatistics() { select(kStatistics); }
  void selectMessage() { select(kMessages); }
  void selectRouteDetails() { select(kRouteDetails); }
  void selectAbout() { select(kAbout); }
  void selectSettings() { select(kSettings); }

  int selectedIndex() const { return tabView_->currentIndex(); }
  QWidget* page(int index) const { return tabView_->widget(index); }
  StatusViewController* statusPage() const;
  StatisticsViewController* statisticsPage() const;
  MessagesViewController* messagesPage() const;
  RoutesViewController* routesPage() const;
  AboutViewController* aboutPage() const;
  SettingsViewController* settingsPage() const;

 protected:
  void viewDidLoad() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void select(int index);
  QStackedWidget* tabView_;
};

// The More panel: a small pop-up panel that offers About (its Settings button is hidden).
class MoreViewController : public ViewController {
  Q_OBJECT
 public:
  explicit MoreViewController(QWidget* parent = nullptr);
  QPointer<Button> settingsButton;
  QPointer<Button> aboutButton;

  void about(QObject* sender);
  void settings(QObject* sender);

 protected:
  void viewDidLoad() override;
};
