// Base of the client's view controllers: the view lifecycle on top of Qt's show and hide events.
//
// The view is "loaded" the first time it is about to be shown: viewDidLoad() runs once, right
// before the first viewWillAppear(). Each later showing runs viewWillAppear(), then, on the next
// turn of the event loop, viewDidAppear(). Hiding runs viewWillDisappear(). Show and hide events
// that the window system sends (minimise, restore) are not appearances.
#pragma once

#include <QHideEvent>
#include <QMetaObject>
#include <QShowEvent>
#include <QWidget>

class ViewController : public QWidget {
  Q_OBJECT
 public:
  explicit ViewController(QWidget* parent = nullptr) : QWidget(parent) {}

  bool isViewLoaded() const { return loaded_; }
  // Runs viewDidLoad() now unless it ran already.
  void loadViewIfNeeded() {
    if (loaded_) return;
    loaded_ = true;
    viewDidLoad();
  }

 protected:
  virtual void viewDidLoad() {}
  virtual void viewWillAppear() {}
  virtual void viewDidAppear() {}
  virtual void viewWillDisappear() {}

  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (event->spontaneous()) return;
    loadViewIfNeeded();
    // Queued before viewWillAppear() so that anything it queues runs after viewDidAppear().
    QMetaObject::invokeMethod(
        this, [this] { viewDidAppear(); }, Qt::QueuedConnection);
    viewWillAppear();
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    if (event->spontaneous()) return;
    viewWillDisappear();
  }

 private:
  bool loaded_ = false;
};
