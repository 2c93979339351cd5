/*
 * Runs the main window of a desktop client for a local agent: a header with the connection state,
 * a session clock, a server picker and a login button, a page area filled by a tab controller, and
 * a row of five tab buttons in the footer. Tab presses and several notifications restyle the tabs
 * and post notifications for other views to act on. A one-second timer drives the clock and polls
 * the agent's status every fifth tick. Requests go through the shared NetworkHelper with this
 * controller as delegate, and each reply or failure is applied to the widgets through queued calls
 * on this object's thread. Login and logout both post the preferences and then open the agent's
 * login or logout page in the browser.
 */
#include "home/home_view_controller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>

#include "app/storyboard.h"
#include "core/app_globals.h"
#include "core/notification_center.h"
#include "core/user_defaults.h"
#include "core/workspace.h"
#include "home/custom_tab_view_controller.h"
#include "pages/page_style.h"
#include "ui/color.h"
#include "ui/view_extensions.h"

namespace {

// Key in UserDefaults under which tabBarClicked is stored, so setup can tell whether a tab other
// than Status was chosen before.
constexpr const char* kTabBarClickedKey = "TabBarClicked";
const QColor kDarkGray(0x55, 0x55, 0x55);  // the toolkit's dark grey (one third white)

// Scene geometry: header, page area, tab strip in the footer.
constexpr int kHeaderHeight = 200;
// The footer and the tab buttons start at this y; the page area takes everything between
// kHeaderHeight and here.
constexpr int kFooterTop = 590;
// Five tabs of this width span x 0 to 360, laid out left to right in buildScene.
constexpr int kTabWidth = 72;

// Paints the header background as a diagonal gradient between two fixed colors, sized 360 by
// kHeaderHeight.
QImage headerPicture() {
  QImage image(360, kHeaderHeight, QImage::Format_RGB32);
  QPainter p(&image);
  QLinearGradient g(0, 0, 360, kHeaderHeight);
  g.setColorAt(0.0, QColor(0x0B, 0x25, 0x45));
  g.setColorAt(1.0, QColor(0x17, 0x3F, 0x6E));
  p.fillRect(image.rect(), g);
  return image;
}

// Null-tolerant tint setter, so a missing button is skipped instead of dereferenced.
void setTint(Button* b, const QColor& c) {
  if (b) b->setContentTintColor(c);
}

// The content controller's window: fixed at 360 by 650 and freed when closed.
class HomeWindow : public QWidget {
 public:
  // The controller is a child of this window and takes its whole rect, so closing the window
  // deletes the controller with it.
  HomeWindow() {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Corvane Connect"));
    setFixedSize(HomeViewController::kWindowWidth, HomeViewController::kWindowHeight);
    auto* content = new HomeViewController(this);
    content->setGeometry(rect());
  }
};

// Runs during static initialization of this file and makes the scene factory build a HomeWindow;
// the constructor names kRegistered so the variable stays referenced.
const bool kRegistered = Storyboard::registerScene(QStringLiteral("NSWindowController"), [] { return new HomeWindow; });

}  // namespace

// The widget tree is built here, so every view pointer used by the lifecycle methods exists before
// any of them runs.
HomeViewController::HomeViewController(QWidget* parent) : ViewController(parent) {
  (void)kRegistered;
  setObjectName(QStringLiteral("HomeViewController"));
  buildScene();
}

// Clears the shared helper's delegate only while it still points here, so a delegate set later by
// another controller is left in place and no reply reaches a destroyed object.
HomeViewController::~HomeViewController() {
  if (NetworkHelper::sharedInstance().delegate() == this) NetworkHelper::sharedInstance().setDelegate(nullptr);
}

// Lays out every control by absolute coordinates, and must run before anything touches the widget
// members.
void HomeViewController::buildScene() {
  resize(kWindowWidth, kWindowHeight);
  headerView = new ImageView(this);
  headerView->setGeometry(0, 0, kWindowWidth, kHeaderHeight);
  headerView->setImage(headerPicture());

  const QColor light(0xF5, 0xF5, 0xF5);
  statusImageView = new ImageView(this);
  statusImageView->setGeometry(20, 20, 28, 28);
  statusImageView->setImageName(QStringLiteral("authorized-i"));
  statusLabel = makeLabel(this, tr("Ready to connect"), 18, QRect(58, 14, 240, 28), light);
  dateTimeLabel = makeLabel(this, QString(), 11, QRect(58, 42, 280, 18), light);

  moreButton = new Button(QStringLiteral("More"), this);
  moreButton->setGeometry(300, 16, 44, 24);
  moreButton->setBordered(false);
  moreButton->setFont(robotoCondensed(11));
  setTint(moreButton, Qt::white);
  // The More button opens the popover through performSegue with the secondVC identifier.
  connect(moreButton, &QAbstractButton::clicked, this, [this] { performSegue(QString::fromLatin1(secondVC)); });

  timerLabel = makeLabel(this, tr("Session Time"), 11, QRect(20, 78, 320, 18), light);
  // The session clock and the server picker share the same band under the header; changeUI and
  // applyReadyLook show one and hide the other.
  sessionTimer = makeLabel(this, clockText(0), 24, QRect(20, 96, 320, 36), Qt::white);
  ipAddressPopUp = new ComboBox(this);
  ipAddressPopUp->setGeometry(20, 94, 320, 32);
  ipAddressPopUp->setFont(robotoCondensed(13));
  ipAddressPopUp->lineEdit()->setPlaceholderText(tr("Server URL"));

  loginButton = new Button(tr("Login"), this);
  loginButton->setGeometry(20, 138, 320, 36);
  loginButton->setFont(robotoCondensed(15));
  connect(loginButton, &QAbstractButton::clicked, this, [this] { login(loginButton); });

  usageReportButton = new Button(tr("Usage Report"), this);
  usageReportButton->setGeometry(240, 178, 100, 18);
  usageReportButton->setBordered(false);
  usageReportButton->setFont(robotoCondensed(10));
  setTint(usageReportButton, light);
  connect(usageReportButton, &QAbstractButton::clicked, this, [this] { usageReport(usageReportButton); });

  containerView = new QWidget(this);
  containerView->setGeometry(0, kHeaderHeight, kWindowWidth, kFooterTop - kHeaderHeight);
  tabViewController = new CustomTabViewController(containerView);
  tabViewController->setGeometry(containerView->rect());

  bottomFooterView = new QWidget(this);
  bottomFooterView->setGeometry(0, kFooterTop, kWindowWidth, kWindowHeight - kFooterTop);

  // outlet is a reference to the QPointer member, so assigning it in the loop stores the new
  // button in that member.
  struct Tab {
    QPointer<Button>& outlet;
    const char* title;
    const char* image;
    void (HomeViewController::*action)(QObject*);
  };
  // The order here fixes both the left-to-right position and which member gets each button.
  Tab tabsInOrder[] = {
      {statusButton, "Status", "status-i", &HomeViewController::status},
      {statisticsButton, "Statistics", "statistics-i", &HomeViewController::statistics},
      {messageButton, "Messages", "message-i", &HomeViewController::message},
      {routeDetails, "Route Details", "route-i", &HomeViewController::routeDetailsAction},
      {aboutButton, "About", "about-i", &HomeViewController::about},
  };
  int x = 0;
  for (Tab& t : tabsInOrder) {
    auto* b = new Button(QString::fromLatin1(t.title), this);
    b->setGeometry(x, kFooterTop, kTabWidth, kWindowHeight - kFooterTop);
    b->setBordered(false);
    b->setFont(robotoCondensed(9.5));
    b->setImageName(QString::fromLatin1(t.image));
    setTint(b, Qt::white);
    setWantsLayer(b);
    auto action = t.action;
    // The action pointer is copied into the lambda, and the button itself is passed as sender so
    // handlers such as status and message can read its title.
    connect(b, &QAbstractButton::clicked, this, [this, b, action] { (this->*action)(b); });
    t.outlet = b;
    x += kTabWidth;
  }
}

// ---- Lifecycle ----

void HomeViewController::viewDidLoad() {
  // The light-content appearance: light text on the dark header is set per control.
  auto& center = NotificationCenter::defaultCenter();
  // A "Login" notification behaves as a press of the login button; login falls back to the
  // button's current title because no sender is passed.
  center.addObserver(this, QStringLiteral("Login"), [this](const Notification&) { login(nullptr); });
  center.addObserver(this, QStringLiteral("callHomeVCAbout"), [this](const Notification&) { about(nullptr); });
  center.addObserver(this, QStringLiteral("callHomeVCStatistics"),
                     [this](const Notification&) { statistics(nullptr); });
}

// Restyles the header for the not-yet-connected state, then starts the clock and fires the first
// status and preferences requests.
void HomeViewController::viewWillAppear() {
  headerView->setScaledContents(true);
  // Queued, so setup runs only after this method and the current event have finished.
  queueSetup();

  loginButton->setTitle(QStringLiteral("Login"));
  loginButton->setBezelStyle(Button::kTexturedSquare);
  loginButton->setBordered(false);
  setBackgroundColor(loginButton, qColorRgb(0xFFB800));
  ViewLayer* layer = layerOf(loginButton);
  layer->setBorderWidth(1.0);
  layer->setBorderColor(Qt::white);
  layer->setCornerRadius(2.0);
  layer->setMaskedCorners(ViewLayer::kAll);
  loginButton->setContentTintColor(Qt::black);

  filteredDataArray.clear();
  ipAddressPopUp->setCompletes(true);

  applyTabButtonShape();
  setTextColor(statusLabel, qColorRgb(0xF5F5F5));
  setTextColor(dateTimeLabel, qColorRgb(0xF5F5F5));
  sessionTimer->setHidden(true);
  timerLabel->setHidden(true);

  applyStatusTabLook();
  // Every tab but Status gets a white tint; applyStatusTabLook has just marked Status as the
  // chosen one.
  for (Button* b : {statisticsButton.data(), messageButton.data(), routeDetails.data(), aboutButton.data()}) {
    b->setContentTintColor(Qt::white);
  }

  // startTimer replaces any earlier timer, so appearing again does not stack a second clock.
  startTimer();
  getStatusData();
  getPreferences();
}

// Defers setup to the next turn of the event loop through a queued call.
void HomeViewController::queueSetup() {
  QMetaObject::invokeMethod(
      this, [this] { setup(); }, Qt::QueuedConnection);
}

void HomeViewController::viewDidAppear() {
  setBackgroundColor(this, qColorRgb(0xFEFEFE));
  // Stores the in-memory tabBarClicked so setup can read it back from UserDefaults.
  UserDefaults::setBool(tabBarClicked, QString::fromLatin1(kTabBarClickedKey));
}

void HomeViewController::viewWillDisappear() {
  UserDefaults::setBool(tabBarClicked, QString::fromLatin1(kTabBarClickedKey));
}

// Empties the server list, restyles tabs and backgrounds, and posts "UpdateView"; the Status tab
// is marked only when no other tab was stored as chosen.
void HomeViewController::setup() {
  ipAddressPopUp->removeAllItems();
  ipAddressPopUp->setCompletes(true);
  applyTabButtonShape();
  if (!UserDefaults::boolForKey(QString::fromLatin1(kTabBarClickedKey))) applyStatusTabLook();
  setBackgroundColor(containerView, qColorRgb(0xEEEDED));
  setBackgroundColor(bottomFooterView, qColorRgb(0x828282));
  resizeWindow();
  NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
}

// Rounds the two min-Y corners of each tab button; buttons without a layer are skipped.
void HomeViewController::applyTabButtonShape() {
  for (Button* b :
       {statusButton.data(), statisticsButton.data(), messageButton.data(), routeDetails.data(), aboutButton.data()}) {
    ViewLayer* layer = layerOf(b);
    if (!layer) continue;
    layer->setCornerRadius(5.0);
    layer->setMaskedCorners(ViewLayer::kMinXMinY | ViewLayer::kMaxXMinY);
  }
}

// Marks the Status tab as chosen with the same colors and "-i-h" image that setChosen uses.
void HomeViewController::applyStatusTabLook() {
  setBackgroundColor(statusButton, qColorRgb(0xEEEDED));
  statusButton->setContentTintColor(qColorRgb(0x828282));
  statusButton->setImageName(QStringLiteral("status-i-h"));
}

// Sizes the top-level window to kWindowWidth by kWindowHeight, keeping its bottom edge fixed; a
// frame at y 100 and 600 high ends at 700, so its new y is 700 minus kWindowHeight.
void HomeViewController::resizeWindow() {
  QWidget* w = window();
  // When the controller has no parent window, window() returns the controller itself and nothing
  // is resized.
  if (w == this) return;  // not in a window
  // Keep the bottom-left corner, as the platform's frames are anchored there.
  const QRect g = w->geometry();
  const int bottom = g.y() + g.height();
  w->setGeometry(g.x(), bottom - kWindowHeight, kWindowWidth, kWindowHeight);
}

// ---- Tab bar and navigation ----

void HomeViewController::setChosen(Button* b, bool chosen, const QString& base) {
  // A null button is skipped.
  if (!b) return;
  setBackgroundColor(b, chosen ? qColorRgb(0xEEEDED) : QColor(Qt::transparent));
  b->setContentTintColor(chosen ? qColorRgb(0x828282) : QColor(Qt::white));
  // The image name is built from the base: "status" becomes "status-i-h" when chosen and
  // "status-i" otherwise.
  b->setImageName(base + (chosen ? QStringLiteral("-i-h") : QStringLiteral("-i")));
}

// Marks the tab whose title matches as chosen and all others as not chosen; "Messages" gives index
// 2, so messageButton gets "message-i-h".
void HomeViewController::buttonBackgroundColor(const QString& senderTitle) {
  static const QStringList titles{"Status", "Statistics", "Messages", "Route Details", "About"};
  // The index in titles must equal the index in buttons and images below, so the three lists keep
  // the same order.
  const int chosen = static_cast<int>(titles.indexOf(senderTitle));
  // "Settings" is not among the titles, so it gives index -1 and clears every tab; any other
  // unknown title, including the empty one from a non-button sender, leaves the tabs as they are.
  if (chosen < 0 && senderTitle != QLatin1String("Settings")) return;
  const QPointer<Button> buttons[] = {statusButton, statisticsButton, messageButton, routeDetails, aboutButton};
  const char* images[] = {"status", "statistics", "message", "route", "about"};
  for (int i = 0; i < 5; ++i) setChosen(buttons[i], i == chosen, QString::fromLatin1(images[i]));
}

// Unlike the other tab actions, this one leaves tabBarClicked unchanged.
void HomeViewController::status(QObject* sender) {
  auto* b = qobject_cast<Button*>(sender);
  buttonBackgroundColor(b ? b->title() : QString());
  NotificationCenter::defaultCenter().post(QStringLiteral("Status"));
}

// Uses a fixed title rather than the sender, so the "callHomeVCStatistics" notification with no
// sender still marks the Statistics tab.
void HomeViewController::statistics(QObject*) {
  tabBarClicked = true;
  buttonBackgroundColor(QStringLiteral("Statistics"));
  NotificationCenter::defaultCenter().post(QStringLiteral("Statistics"));
}

void HomeViewController::message(QObject* sender) {
  tabBarClicked = true;
  auto* b = qobject_cast<Button*>(sender);
  buttonBackgroundColor(b ? b->title() : QString());
  NotificationCenter::defaultCenter().post(QStringLiteral("Message"));
}

void HomeViewController::settings(QObject* sender) {
  tabBarClicked = true;
  auto* b = qobject_cast<Button*>(sender);
  buttonBackgroundColor(b ? b->title() : QString());
  NotificationCenter::defaultCenter().post(QStringLiteral("Settings"));
}

void HomeViewController::about(QObject*) {
  tabBarClicked = true;
  buttonBackgroundColor(QStringLiteral("About"));
  NotificationCenter::defaultCenter().post(QStringLiteral("About"));
}

void HomeViewController::routeDetailsAction(QObject*) {
  tabBarClicked = true;
  buttonBackgroundColor(QStringLiteral("Route Details"));
  NotificationCenter::defaultCenter().post(QStringLiteral("RouteDetails"));
}

// Marks the About tab as chosen, whichever tab was chosen before.
void HomeViewController::resetTabButtons() { buttonBackgroundColor(QStringLiteral("About")); }

void HomeViewController::prepareForSegue(const QString& identifier) {
  if (identifier == QLatin1String(secondVC)) resetTabButtons();
}

// Every identifier passes through prepareForSegue first, but only secondVC opens the popover.
void HomeViewController::performSegue(const QString& identifier) {
  prepareForSegue(identifier);
  if (identifier != QLatin1String(secondVC)) return;
  // A popover: a new panel each time, closed by a click outside it.
  auto* panel = new MoreViewController(this);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  // The anchor is the More button's bottom-right corner plus 4 pixels down; the panel is shifted
  // left by its own width so its right edge lines up with the button's.
  const QPoint anchor = moreButton->mapToGlobal(QPoint(moreButton->width(), moreButton->height() + 4));
  panel->move(anchor.x() - panel->width(), anchor.y());
  more_ = panel;
  panel->show();
}

// ---- Session flow ----

void HomeViewController::getStatusData() {
  // The helper is shared, so the delegate is set again before each request to make sure this
  // controller gets the reply; the tag passed to dataTask is the value agentNotReached and
  // agentRefused compare against.
  URLRequest request(agentUrl("/oper/query/status"));
  NetworkHelper::sharedInstance().setDelegate(this);
  NetworkHelper::sharedInstance().dataTask(request, tabs::kStatusHome);
}

void HomeViewController::getPreferences() {
  URLRequest request(agentUrl("/oper/preferences"));
  NetworkHelper::sharedInstance().setDelegate(this);
  NetworkHelper::sharedInstance().dataTask(request, tabs::kPreferences);
}

// Decoding happens on the calling thread, and only the widget and state changes are queued to this
// object.
void HomeViewController::updateUIStatusHome(const QByteArray& data) {
  auto decoded = StatusModel::decode(replyBody(data));
  if (!decoded) {
    consoleDecodingFailure(decoded.error());
    // An answer all the same: the agent runs, so this poll is no miss. The look stays.
    QMetaObject::invokeMethod(
        this, [this] { missedPolls = 0; }, Qt::QueuedConnection);
    return;
  }
  const StatusModel s = decoded.value();
  consoleLine(s.description());
  QMetaObject::invokeMethod(
      this,
      [this, s] {
        missedPolls = 0;
        // wasDown records whether the not-running text is showing, since agentDown is cleared
        // first.
        const bool wasDown = agentDown;
        agentDown = false;
        // "Logout" goes through changeUI, which applies the ready look because the state is not
        // "Login", and then posts an additional "UpdateView".
        if (s.loginState == "Logout") {
          changeUI(s);
          NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
        } else if (s.loginState == "Login") {
          changeUI(s);
        } else if (wasDown) {
          // The empty text, "Logout in progress" and an absent state otherwise keep the current
          // look; here the agent is back, so the header leaves its not-running text.
          statusLabel->setText(QStringLiteral("Ready to connect"));
          dateTimeLabel->setHidden(true);
          NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
        }
      },
      Qt::QueuedConnection);
}

// Status misses are counted in a row, and any status reply resets the count; after
// kMissedPollsForAgentDown misses the not-running look is shown once, since agentDown blocks a
// repeat until a reply clears it.
void HomeViewController::agentNotReached(const QString& tab) {
  QMetaObject::invokeMethod(
      this,
      [this, tab] {
        if (tab == QLatin1String(tabs::kStatusHome)) {
          if (++missedPolls >= kMissedPollsForAgentDown && !agentDown) showAgentNotRunning();
        } else if (tab == QLatin1String(tabs::kPreferencesPost)) {
          // A preferences post that never arrived shows a one-line message chosen by whether the
          // last press was a logout or a login.
          showMessageLine(QString::fromLatin1(logoutPressed ? kLogoutNotReachedText : kLoginNotReachedText));
        }
      },
      Qt::QueuedConnection);
}

// Shows a warning dialog for a refused request; the refused clear-messages request has its own
// heading, and the others take the logout or login heading.
void HomeViewController::agentRefused(const QString& tab, int httpStatus, const QByteArray& body) {
  // A preferences object is an acceptance whatever the status: updateUIPreferencesPost acts on it.
  const bool clear = tab == QLatin1String(tabs::kClearMessages);
  if (!clear && PreferencesModel::decode(replyBody(body))) return;
  const QString text = refusalText(body, httpStatus);
  QMetaObject::invokeMethod(
      this,
      [this, clear, text] {
        const char* what = clear ? kClearRefusedText : logoutPressed ? kLogoutRefusedText : kLoginRefusedText;
        showDialog(QString::fromLatin1(what), text);
      },
      Qt::QueuedConnection);
}

// Makes one display line from a reply body; an empty body gives, for example, "HTTP status 503".
QString HomeViewController::refusalText(const QByteArray& body, int httpStatus) {
  // The start of the body only: a reply may run to megabytes, and the text shown is one line.
  QString text = QString::fromUtf8(body.left(kRefusalBytesRead));
  for (QChar& c : text) {
    // Surrogate halves are kept, because each half alone is not printable yet the pair is one
    // character.
    if (!c.isPrint() && !c.isSurrogate()) c = QLatin1Char(' ');  // control characters
  }
  // simplified collapses the spaces left by control characters and trims both ends.
  text = text.simplified();
  if (text.size() > kMaxRefusalChars) {
    // With a limit of N, N-1 characters are kept and an ellipsis is added, so the result has at
    // most N characters.
    qsizetype cut = kMaxRefusalChars - 1;
    if (text[cut - 1].isHighSurrogate()) --cut;  // never half a character
    text = text.left(cut) + QChar(0x2026);
  }
  if (text.isEmpty()) text = QStringLiteral("HTTP status %1").arg(httpStatus);
  return text;
}

// Setting agentDown first makes the next successful status reply restore the header and post
// "UpdateView".
void HomeViewController::showAgentNotRunning() {
  agentDown = true;
  applyReadyLook();
  statusLabel->setText(QString::fromLatin1(kAgentNotRunningText));
  NotificationCenter::defaultCenter().post(QStringLiteral("AgentNotRunning"));
}

void HomeViewController::showMessageLine(const QString& text) {
  // The line under the state text; the next status reply gives it back to the login time.
  dateTimeLabel->setText(text);
  dateTimeLabel->setHidden(false);
}

// Applies a status reply: "Login" shows the connected look with the clock, and any other state
// gets the ready look.
void HomeViewController::changeUI(const StatusModel& status) {
  ipAddressPopUp->removeAllItems();
  setBackgroundColor(containerView, qColorRgb(0xEEEDED));
  setBackgroundColor(bottomFooterView, qColorRgb(0x828282));
  resizeWindow();
  if (status.loginState == "Login") {
    // login() clears resetTimer, so only the first "Login" status after a press zeroes the clock;
    // later polls keep counting from there.
    if (!resetTimer) {
      resetTimer = true;
      totalSecond = 0;
    }
    sessionTimer->setHidden(false);
    ipAddressPopUp->setHidden(true);
    statusImageView->setImageName(QStringLiteral("authorized-i-h"));
    dateTimeLabel->setHidden(false);
    statusLabel->setText(QStringLiteral("Connected"));
    loginButton->setContentTintColor(kDarkGray);
    loginButton->setTitle(QStringLiteral("Logout"));
    timerLabel->setHidden(false);
    // The current session's login time: after a logout and a new login the agent reports the
    // new one, and the header must not keep the first session's.
    connectedSinceFilled = true;
    // An absent login time leaves the line empty.
    dateTimeLabel->setText(QString::fromStdString(status.loginEventTime.value_or(std::string())));
  } else {
    applyReadyLook();
  }
  NotificationCenter::defaultCenter().post(QStringLiteral("UpdateView"));
}

// Returns the header to the not-connected state and hides the clock, its caption and the time
// line.
void HomeViewController::applyReadyLook() {
  statusImageView->setImageName(QStringLiteral("authorized-i"));
  sessionTimer->setHidden(true);
  statusLabel->setText(QStringLiteral("Ready to connect"));
  ipAddressPopUp->setHidden(false);
  loginButton->setTitle(QStringLiteral("Login"));
  loginButton->setBezelStyle(Button::kTexturedSquare);
  loginButton->setBordered(false);
  setBackgroundColor(loginButton, qColorRgb(0x1795E2));
  if (ViewLayer* layer = layerOf(loginButton)) {
    layer->setBorderWidth(1.0);
    layer->setBorderColor(Qt::white);
    layer->setCornerRadius(2.0);
  }
  timerLabel->setHidden(true);
  sessionTimer->setHidden(true);
  dateTimeLabel->setHidden(true);
}

// Only logLevel and the server list are taken from the preferences reply.
void HomeViewController::updateUIPreferences(const QByteArray& data) {
  auto decoded = PreferencesModel::decode(replyBody(data));
  if (!decoded) {
    consoleDecodingFailure(decoded.error());
    return;
  }
  const PreferencesModel prefs = decoded.value();
  consoleLine(prefs.description());
  // logLevel is read by the login press on the main thread, so it is written there too.
  QMetaObject::invokeMethod(
      this,
      [this, prefs] {
        // An absent logLevel keeps the current value.
        if (prefs.logLevel) logLevel = *prefs.logLevel;
        refillServerList(prefs);
      },
      Qt::QueuedConnection);
}

// Splits a comma list into at most kMaxServers URLs; "a,,b" gives "a" and "b", and a piece longer
// than kMaxServerUrlChars is dropped without counting toward the limit.
QStringList HomeViewController::splitUrlList(const QString& list) {
  QStringList out;
  for (const QStringView piece : QStringView(list).tokenize(QLatin1Char(','), Qt::SkipEmptyParts)) {
    if (out.size() >= kMaxServers) break;
    if (piece.size() <= kMaxServerUrlChars) out.append(piece.toString());
  }
  return out;
}

// Replaces both filteredDataArray and the picker entries with the reply's list, and selects the
// first entry when there is one; an absent list leaves both empty.
void HomeViewController::refillServerList(const PreferencesModel& prefs) {
  filteredDataArray.clear();
  ipAddressPopUp->removeAllItems();
  const QStringList pieces = splitUrlList(QString::fromStdString(prefs.loginUrlList.value_or(std::string())));
  consoleLine(QStringLiteral("[%1]").arg(pieces.join(QStringLiteral(", "))));
  filteredDataArray.append(pieces);
  ipAddressPopUp->addItems(filteredDataArray);
  if (!filteredDataArray.isEmpty()) ipAddressPopUp->setCurrentIndex(0);
}

// The button title decides between login and logout, and logoutPressed keeps that choice for the
// reply handlers, which share one request tag.
void HomeViewController::login(QObject* sender) {
  resetTimer = false;
  // The "Login" notification carries no button: it acts as a press of the login button.
  auto* b = qobject_cast<Button*>(sender);
  const QString title = b ? b->title() : (loginButton ? loginButton->title() : QString());
  if (title == QLatin1String("Logout")) {
    logoutPressed = true;
    logout();
    return;
  }
  logoutPressed = false;
  tabBarClicked = true;
  // Stored at once, so a later setup does not mark the Status tab again.
  UserDefaults::setBool(tabBarClicked, QString::fromLatin1(kTabBarClickedKey));
  postPreerences();
}

void HomeViewController::logout() {
  // resetTimer is set so later "Login" polls do not zero the clock before the next login press
  // clears it again.
  resetTimer = true;
  postPreerences();
}

// Sends the current logLevel and the picker's text as loginBaseUrl in a JSON POST; login and
// logout use the same request and tag.
void HomeViewController::postPreerences() {
  URLRequest request(agentUrl("/oper/preferences"), "POST");
  const QString url = ipAddressPopUp->currentText();
  QJsonObject body;
  body.insert(QStringLiteral("logLevel"), QJsonValue(logLevel));
  body.insert(QStringLiteral("loginBaseUrl"), url);
  consoleLine(QStringLiteral("[\"logLevel\": %1, \"loginBaseUrl\": \"%2\"]").arg(logLevel).arg(url));
  request.httpBody = QJsonDocument(body).toJson(QJsonDocument::Indented);
  request.setValue("application/json", "Content-Type");
  request.setValue("application/json", "Accept");
  NetworkHelper::sharedInstance().setDelegate(this);
  NetworkHelper::sharedInstance().dataTask(request, tabs::kPreferencesPost);
}

// Acts only on a reply that decodes as preferences; what it does depends on logoutPressed, which
// the press set before the request.
void HomeViewController::updateUIPreferencesPost(const QByteArray& data) {
  auto decoded = PreferencesModel::decode(replyBody(data));
  if (!decoded) {
    // The agent's refusals are plain text: nothing opens.
    consoleDecodingFailure(decoded.error());
    return;
  }
  const PreferencesModel prefs = decoded.value();
  consoleLine(prefs.description());
  QMetaObject::invokeMethod(
      this,
      [this, prefs] {
        if (logoutPressed) {
          // A logout hides the clock and opens the agent's logout page; the clock is zeroed in
          // openInBrowser once the browser opens.
          sessionTimer->setHidden(true);
          timerLabel->setHidden(true);
          openInBrowser(agentBaseUrl() + QStringLiteral("/logout"), true);
          return;
        }
        consoleLine(QStringLiteral(">>>>>>>>"));
        // The server list is rebuilt from the reply before the chosen text is read, so the check
        // below sees the list the agent now holds.
        refillServerList(prefs);
        const QString text = ipAddressPopUp->currentText();
        if (!ipAddressPopUp->hasSelectedItem() && text.isEmpty()) {
          showDialog(QStringLiteral("There is no URL defined"),
                     QStringLiteral("Please provide a server URL in the text field to connect"));
          return;
        }
        // A server whose login page is no web page starts nothing.
        if (!isOpenableUrl(identityProviderUrl(text))) return;
        // Through the agent's own "/login", which sends the browser on to the identity
        // provider of the server just saved: the agent takes a login callback only for a
        // login it has started.
        openInBrowser(agentBaseUrl() + QStringLiteral("/login"), false);
      },
      Qt::QueuedConnection);
}

// Opens a page only when it is an http or https URL with a host and agentListenerTrusted accepts
// it; a logout page zeroes totalSecond only after the browser opened.
void HomeViewController::openInBrowser(const QString& url, bool logoutPage) {
  if (!isOpenableUrl(url)) return;
  // The page is the agent's: the browser must find the agent, not another user's listener, there.
  if (!agentListenerTrusted(QUrl(url))) return;
  if (!Workspace::shared().open(QUrl(url, QUrl::StrictMode))) return;
  consoleLine(QStringLiteral("default browser was successfully opened"));
  if (logoutPage) totalSecond = 0;
}

QString HomeViewController::identityProviderUrl(const QString& loginUrl) {
  // Only the path changes: a host such as auth.example.com stays as it is.
  const int schemeEnd = static_cast<int>(loginUrl.indexOf(QStringLiteral("://")));
  // Without "://" the scan starts at index 0, so the host is whatever precedes the first slash,
  // '?' or '#'.
  const int authorityStart = schemeEnd >= 0 ? schemeEnd + 3 : 0;
  int pathStart = -1;
  for (int i = authorityStart; i < loginUrl.size(); ++i) {
    const QChar c = loginUrl[i];
    if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
      pathStart = i;
      break;
    }
  }
  if (pathStart < 0 || loginUrl[pathStart] != QLatin1Char('/')) return loginUrl;
  int pathEnd = static_cast<int>(loginUrl.size());
  for (int i = pathStart; i < loginUrl.size(); ++i) {
    if (loginUrl[i] == QLatin1Char('?') || loginUrl[i] == QLatin1Char('#')) {
      pathEnd = i;
      break;
    }
  }
  QString path = loginUrl.mid(pathStart, pathEnd - pathStart);
  path.replace(QStringLiteral("/auth"), QStringLiteral("/idp"));
  return loginUrl.left(pathStart) + path + loginUrl.mid(pathEnd);
}

bool HomeViewController::isOpenableUrl(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

void HomeViewController::usageReport(QObject*) { postUsageReport(); }

// Builds the report address from the picker text: the part before kDomainSuffix, then the suffix,
// then "/connect/login"; without the suffix the whole text comes first.
void HomeViewController::postUsageReport() {
  const QString text = ipAddressPopUp->currentText();
  const QString suffix = QString::fromLatin1(kDomainSuffix);
  const qsizetype at = text.indexOf(suffix);
  const QString address = (at >= 0 ? text.left(at) : text) + suffix + QStringLiteral("/connect/login");
  consoleLine(QStringLiteral(">>>>>>>>>>>>> ") + address);
  if (!isOpenableUrl(address)) return;
  if (Workspace::shared().open(QUrl(address, QUrl::StrictMode)))
    consoleLine(QStringLiteral("default browser was successfully opened"));
}

// Shows a modal warning with the given heading and detail.
void HomeViewController::showDialog(const QString& message, const QString& description) {
  QMessageBox alert(QMessageBox::Warning, QStringLiteral("Corvane Connect"), message, QMessageBox::Ok, this);
  alert.setInformativeText(description);
  // The texts may come from the agent's replies: shown as they are, never as markup or links.
  alert.setTextFormat(Qt::PlainText);
  // The message box's own labels are set to plain text as well, so no text in the box is read as
  // markup.
  for (QLabel* label : alert.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  // The clock pauses while the alert is up: no tick and no status poll until "OK".
  const bool running = timer && timer->isActive();
  if (running) timer->stop();
  alert.exec();
  // The timer restarts only when it was running before and still exists.
  if (running && timer) timer->start();
}

// Keeps a single one-second timer: an earlier one is stopped and released before the new one
// starts.
void HomeViewController::startTimer() {
  if (timer) {
    timer->stop();
    timer->deleteLater();
  }
  timer = new QTimer(this);
  timer->setInterval(1000);
  connect(timer, &QTimer::timeout, this, &HomeViewController::countdown);
  timer->start();
}

// Formats seconds as hours, minutes and seconds with two-digit padding: 3725 gives "01h:02m:05s";
// more than 99 hours gives more hour digits.
QString HomeViewController::clockText(qint64 seconds) {
  const qint64 hours = seconds / 3600;
  const qint64 minutes = (seconds % 3600) / 60;
  const qint64 secs = (seconds % 3600) % 60;
  return QString::asprintf("%02lldh:%02lldm:%02llds", static_cast<long long>(hours), static_cast<long long>(minutes),
                           static_cast<long long>(secs));
}

// Each tick advances the clock, and every fifth value of totalSecond triggers a status poll, so
// zeroing the clock also shifts when polls happen.
void HomeViewController::countdown() {
  ++totalSecond;
  sessionTimer->setText(clockText(totalSecond));
  if (totalSecond % 5 == 0) countdownForward();
}

void HomeViewController::countdownForward() { getStatusData(); }
