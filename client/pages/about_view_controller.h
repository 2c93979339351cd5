// About page: the agent's version and the logged-in-since time, each in a rounded panel.
#pragma once

#include <QLabel>
#include <QPointer>

#include "core/network_helper.h"
#include "pages/view_controller.h"

class AboutViewController : public ViewController, public UpdateAbout {
  Q_OBJECT
 public:
  explicit AboutViewController(QWidget* parent = nullptr);

  QPointer<QWidget> corvaneCloudView;
  QPointer<QWidget> timeLabelView;
  QPointer<QWidget> versionView;
  QPointer<QWidget> ipAddressView;
  QPointer<QLabel> dateTimeLabel;
  QPointer<QLabel> versionLabel;

  void updateUIAbout(const QByteArray& data) override;
  void setUp();

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
};
