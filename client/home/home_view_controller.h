// The client window's content: header with the session state, login server list, Login/Logout
// button and session clock; five tab buttons; the page area with the tab view; the footer.
//
// The one-second clock is the client's only periodic activity: every fifth tick polls the
// agent's status, and each "Login"/"Logout" reply restyles the header and posts "UpdateView"
// (the Status, About and Settings pages refresh on it). Login and logout first post the
// preferences to the agent and open the browser only once the agent has accepted them.
//
// An agent that stops answering is not shown as a live session: after two status polls in a
// row that get no reply at all, the header reads "Agent not running" in the Ready look and
// "AgentNotRunning" is posted (the Status page goes neutral); a Login or Logout press that
// reaches no agent says so in one line. The first decoded status reply restores the looks.
//
// A Login, Logout or Clear that the agent refuses (a status outside 2xx with anything but a
// preferences object, such as its 403 for a caller away from this machine's seat) shows the
// agent's text, as plain text and cut short, in the warning dialog; the window stays as it was.
#pragma once

#include <QPointer>
#include <QTimer>

#include "core/network_helper.h"
#include "models/models.h"
#include "pages/controls.h"
#include "pages/view_controller.h"

class CustomTabViewController;
class MoreViewController;

class HomeViewController : public ViewController, public UpdateUIDelegate {
  Q_OBJECT
 public:
  static constexpr int kWindowWidth = 360;
  static constexpr int kWindowHeight = 650;
  // Segue that shows the More panel.
  static constexpr const char* secondVC = "popoverViewController";
  // Domain suffix of the cloud platform's pages (usage report).
  static constexpr const char* kDomainSuffix = ".corvane.net";
  // Status polls in a row without any reply after which the agent counts as not running.
  static constexpr int kMissedPollsForAgentDown = 2;
  static constexpr const char* kAgentNotRunningText = "Agent not running";
  static constexpr const char* kLoginNotReachedText = "Agent not running: cannot log in";
  static constexpr const char* kLogoutNotReachedText = "Agent not running: cannot log out";
  static constexpr const char* kLoginRefusedText = "The agent refused the login";
  static constexpr const char* kLogoutRefusedText = "The agent refused the logout";
  static constexpr const char* kClearRefusedText = "The agent refused to clear the messages";
  // The most of a refusal's text that the dialog shows, and the most of its body read for it.
  static constexpr qsizetype kMaxRefusalChars = 300;
  static constexpr qsizetype kRefusalBytesRead = 64 * 1024;

  explicit HomeViewController(QWidget* parent = nullptr);
  ~HomeViewController() override;

  // Outlets.
  QPointer<ImageView> headerView;
  QPointer<QWidget> containerView;
  QPointer<QWidget> bottomFooterView;
  QPointer<Button> loginButton;
  QPointer<QLabel> sessionTimer;
  QPointer<QLabel> timerLabel;
  QPointer<ComboBox> ipAddressPopUp;
  QPointer<QLabel> dateTimeLabel;
  QPointer<ImageView> statusImageView;
  QPointer<QLabel> statusLabel;
  QPointer<Button> statusButton;
  QPointer<Button> statisticsButton;
  QPointer<Button> messageButton;
  QPointer<Button> routeDetails;
  QPointer<Button> aboutButton;
  // Scene parts that no code of the window reads through an outlet.
  QPointer<Button> moreButton;
  QPointer<Button> usageReportButton;
  QPointer<CustomTabViewController> tabViewController;

  // Stored fields.
  qint64 totalSecond = 0;
  QPointer<QTimer> timer;
  QStringList filteredDataArray;
  bool connectedSinceFilled = false;
  qint64 logLevel = 4;
  bool logoutPressed = false;
  bool resetTimer = false;
  // Status polls in a row that got no reply; the agent-not-running state they led to.
  int missedPolls = 0;
  bool agentDown = false;

  // Lifecycle steps.
  void setup();

  // Tab bar and navigation.
  void status(QObject* sender);
  void statistics(QObject* sender);
  void message(QObject* sender);
  void settings(QObject* sender);
  void about(QObject* sender);
  void routeDetailsAction(QObject* sender);  // the action of the Route Details tab
  void buttonBackgroundColor(const QString& senderTitle);
  void resetTabButtons();
  // Performs a segue of this scene; "popoverViewController" opens the More panel.
  void performSegue(const QString& identifier);
  void prepareForSegue(const QString& identifier);
  MoreViewController* morePanel() const { return more_; }

  // Session flow.
  void changeUI(const StatusModel& status);
  void getStatusData();
  void getPreferences();
  void updateUIStatusHome(const QByteArray& data) override;
  void updateUIPreferences(const QByteArray& data) override;
  void updateUIPreferencesPost(const QByteArray& data) override;
  void agentNotReached(const QString& tab) override;
  void agentRefused(const QString& tab, int httpStatus, const QByteArray& body) override;
  void login(QObject* sender);
  void postPreerences();
  void usageReport(QObject* sender);
  void postUsageReport();
  void showDialog(const QString& message, const QString& description);
  void logout();
  void startTimer();
  void countdown();
  void countdownForward();

  // The server list from a comma-joined list: empty pieces dropped, nothing trimmed. The agent
  // keeps 16 servers of at most a property line each; a list from anything else answering on its
  // port is bounded alike (a choice list of millions, or of megabyte texts, takes the client
  // gigabytes and minutes): the first kMaxServers pieces of at most kMaxServerUrlChars are kept.
  static constexpr qsizetype kMaxServers = 64;
  static constexpr qsizetype kMaxServerUrlChars = 65535;
  static QStringList splitUrlList(const QString& list);
  // The identity provider's page for a login URL: "/auth" becomes "/idp" in the URL's path only.
  static QString identityProviderUrl(const QString& loginUrl);
  // Whether a text may be opened in the browser: an http or https URL with a host.
  static bool isOpenableUrl(const QString& text);
  // A refusal's body as the dialog shows it: one line of printable text of at most
  // kMaxRefusalChars (an ellipsis marks a cut), or the status when the body holds no text.
  static QString refusalText(const QByteArray& body, int httpStatus);
  // "%02dh:%02dm:%02ds"; hours are not bounded.
  static QString clockText(qint64 seconds);

 protected:
  void viewDidLoad() override;
  void viewWillAppear() override;
  void viewDidAppear() override;
  void viewWillDisappear() override;

 private:
  void buildScene();
  void applyTabButtonShape();
  void applyStatusTabLook();
  void setChosen(Button* b, bool chosen, const QString& base);
  void resizeWindow();
  void applyReadyLook();
  void showAgentNotRunning();
  void showMessageLine(const QString& text);
  void refillServerList(const PreferencesModel& prefs);
  void openInBrowser(const QString& url, bool logoutPage);
  void queueSetup();

  QPointer<MoreViewController> more_;
};
