// Status page: three panels framed and filled green (good) or red (bad), grey until the first
// decoded reply and again while the agent does not answer ("AgentNotRunning"): the session, the
// heartbeat ("UP"/"DOWN") and the tunnel with the agent's tunnel address. It fetches the status
// itself on every appearance and every "UpdateView", and publishes the login time in loginTime.
#pragma once

#include <QLabel>
#include <QPointer>

#include "core/network_helper.h"
#include "pages/view_controller.h"

class StatusViewController : public ViewController, public UpdateStatus {
  Q_OBJECT
 public:
  static constexpr int kGoodFrame = 0x62C755;
  static constexpr int kGoodFill = 0x93DEAA;
  static constexpr int kBadFrame = 0xF45858;
  static constexpr int kBadFill = 0xF0A2A2;
  // Before any decoded reply: neither good nor bad.
  static constexpr int kNeutralFrame = 0xC9C9C9;
  static constexpr int kNeutralFill = 0xEEEDED;

  explicit StatusViewController(QWidget* parent = nullptr);

  QPointer<QWidget> userStatusView;
  QPointer<QWidget> userPulseView;
  QPointer<QWidget> tunnelView;
  QPointer<QLabel> loggedinTime;
  QPointer<QLabel> loggedinLabel;
  QPointer<QLabel> tunnelIp;
  QPointer<QLabel> heartBeat;
  QPointer<QWidget> userStatusBorder;
  QPointer<QWidget> userPulseBorder;
  QPointer<QWidget> tunnelViewBorder;
  QPointer<QLabel> loginUserName;

  void getStatusData();
  void updateUIStatus(const QByteArray& data) override;
  void setUp();
  // Grey panels and empty texts: the agent's state is not known.
  void showNeutral();

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;

 private:
  void apply(const QByteArray& data);
};
