#include "platform/gui/QtLoopHost.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>

namespace kv::gui {

namespace {

const QEvent::Type qhWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type qhQuitEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Handlers run per turn before Qt's own events get theirs again.
constexpr size_t qhBatch = 64;

}  // namespace

class TQtLoopHost::Receiver : public QObject {
public:
  explicit Receiver(TQtLoopHost* aHost) : host_(aHost) {}
  bool event(QEvent* aEvent) override {
    if (aEvent->type() == qhWakeEvent) {
      host_->wakePending_ = false;
      host_->notifier_->setEnabled(true);
      host_->Turn();
      return true;
    }
    if (aEvent->type() == qhQuitEvent) {
      // Every loop of the thread ends, a dialog's too.
      QCoreApplication::exit(0);
      return true;
    }
    return QObject::event(aEvent);
  }

private:
  TQtLoopHost* host_;
};

TQtLoopHost::TQtLoopHost() : receiver_(std::make_unique<Receiver>(this)) {
  notifier_ = std::make_unique<QSocketNotifier>(Application().ReadyDescriptor(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, receiver_.get(), [this] { Turn(); });
  // Work the GUI thread queued itself outside a turn (an operation started by
  // a click that completed at once) wakes neither the descriptor nor Wake:
  // it runs before the thread sleeps. Every loop of the thread, a dialog's
  // too, passes here before it waits.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, receiver_.get(), [this] { Turn(); });
}

TQtLoopHost::~TQtLoopHost() {
  std::lock_guard lock(mutex_);
  notifier_.reset();
  receiver_.reset();  // its posted events go with it
}

void TQtLoopHost::Turn() {
  switch (Application().RunReady(qhBatch)) {
    case TApplication::rsIdle: break;
    case TApplication::rsMore: Wake(); break;
    case TApplication::rsAway:
      // No loop of ours here (ended, or stopped): the descriptor may stay
      // readable, so it is not watched until the next wake-up.
      notifier_->setEnabled(false);
      break;
  }
}

void TQtLoopHost::Wake() {
  if (wakePending_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  if (receiver_) QCoreApplication::postEvent(receiver_.get(), new QEvent(qhWakeEvent));
}

void TQtLoopHost::Exec() { QCoreApplication::exec(); }

void TQtLoopHost::Quit() {
  std::lock_guard lock(mutex_);
  if (receiver_) QCoreApplication::postEvent(receiver_.get(), new QEvent(qhQuitEvent));
}

bool TQtLoopHost::ProcessEvents() {
  // Called while a request waits for its reply: the windows repaint, but the
  // user's clicks and keys wait for the request's end. A click handled in
  // here would start a second request inside the first one's wait, which
  // would take the first one's reply.
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  return dispatcher && dispatcher->processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace kv::gui
