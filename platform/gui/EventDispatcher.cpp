/*
 * Drives Qt's events from an asio context: a pass of processEvents delivers Qt's own queues, runs
 * or waits for asio handlers, then delivers the queues again. Timers and socket notifiers are
 * one-shot asio waits that are armed again for as long as they stay registered. The two maps own
 * the Timer and Descriptor records while pending handlers hold weak pointers, so a handler that
 * outlives its record finds nothing and returns. wakeUp ends a blocking wait by posting a handler;
 * interrupt sets its flag first, then wakes.
 */
#include "platform/gui/EventDispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimerEvent>
#include <asio.hpp>
#include <chrono>
#include <qpa/qwindowsysteminterface.h>

#include "platform/app/Application.h"

namespace kv::gui {

using Clock = std::chrono::steady_clock;

struct TAsioEventDispatcher::Timer {
  explicit Timer(asio::io_context& context) : timer(context) {}
  asio::steady_timer timer;
  int id = 0;
  std::chrono::milliseconds interval{0};
  Qt::TimerType type = Qt::CoarseTimer;
  QObject* object = nullptr;
  // When the next event is owed: ArmTimer moves it on, remainingTime measures against it.
  Clock::time_point due;
  // Cleared on unregistering, because cancel cannot recall a handler that is already queued with
  // success.
  bool alive = true;
};

struct TAsioEventDispatcher::Descriptor {
  explicit Descriptor(asio::io_context& context, int fd) : stream(context, fd) {}
  ~Descriptor() {
    // The descriptor belongs to whoever made the notifiers.
    asio::error_code ignored;
    stream.cancel(ignored);
    // Without the release, the stream's destructor would close the descriptor.
    stream.release();
  }
  asio::posix::stream_descriptor stream;
  QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};  // by QSocketNotifier::Type
  // At most one wait per kind is outstanding; the flag is set when it starts and cleared when its
  // handler runs.
  bool armed[3] = {false, false, false};
};

namespace {

asio::io_context& edContext() { return Application().Context(); }

asio::posix::descriptor_base::wait_type edWaitType(int kind) {
  switch (kind) {
    case QSocketNotifier::Read: return asio::posix::descriptor_base::wait_read;
    case QSocketNotifier::Write: return asio::posix::descriptor_base::wait_write;
    default: return asio::posix::descriptor_base::wait_error;
  }
}

}  // namespace

TAsioEventDispatcher::TAsioEventDispatcher() : wakePending_(std::make_shared<std::atomic<bool>>(false)) {}

TAsioEventDispatcher::~TAsioEventDispatcher() {
  for (auto& [id, timer] : timers_) {
    timer->alive = false;
    timer->timer.cancel();
  }
  timers_.clear();
  descriptors_.clear();
  // A wake-up still queued finds the flag set and does nothing.
  wakePending_->store(true);
}

// The result tells only of window-system events, since sendPostedEvents reports nothing.
bool TAsioEventDispatcher::SendQtEvents(QEventLoop::ProcessEventsFlags flags) {
  QCoreApplication::sendPostedEvents();
  return QWindowSystemInterface::sendWindowSystemEvents(flags);
}

bool TAsioEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  interrupted_ = false;
  emit awake();
  bool did = SendQtEvents(flags);
  asio::io_context& context = edContext();
  try {
    // Blocks only if asked to, if the first delivery handled no window event and if no interrupt
    // came; otherwise the ready handlers run without waiting.
    if ((flags & QEventLoop::WaitForMoreEvents) && !did && !interrupted_) {
      emit aboutToBlock();
      if (context.stopped()) {
        // The main loop was told to end: Qt's own loops (a modal dialog's,
        // say) end with it rather than wait on a loop that runs no more.
        QCoreApplication::exit(0);
        return did;
      }
      // Returns after one handler, so Qt's queues get their turn; 0 means the context was stopped
      // or has no work left.
      did = context.run_one() > 0;
      emit awake();
    } else {
      did = context.poll() > 0 || did;
    }
  } catch (...) {
    Application().HandleException(std::current_exception());
    did = true;
  }
  return SendQtEvents(flags) || did;
}

void TAsioEventDispatcher::wakeUp() {
  // The exchange lets the first caller post and the others return until that handler has cleared
  // the flag, whichever threads they are on.
  if (wakePending_->exchange(true)) return;
  std::weak_ptr<std::atomic<bool>> pending = wakePending_;
  QThread* gui = thread();
  asio::post(edContext(), [this, pending, gui] {
    auto flag = pending.lock();
    // Gone, or a loop that is not the GUI thread's any more.
    if (!flag || QThread::currentThread() != gui) return;
    // Cleared before delivery, so a wakeUp made while the events run queues a new handler.
    flag->store(false);
    SendQtEvents(QEventLoop::AllEvents);
  });
}

void TAsioEventDispatcher::interrupt() {
  interrupted_ = true;
  wakeUp();
}

// ---------------------------------------------------------------- timers

void TAsioEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
  auto timer = std::make_shared<Timer>(edContext());
  timer->id = timerId;
  timer->interval = std::chrono::milliseconds(interval);
  timer->type = timerType;
  timer->object = object;
  timer->due = Clock::now() + timer->interval;
  timers_[timerId] = timer;
  ArmTimer(timer);
}

void TAsioEventDispatcher::ArmTimer(const std::shared_ptr<Timer>& timer) {
  timer->timer.expires_at(timer->due);
  std::weak_ptr<Timer> weak = timer;
  timer->timer.async_wait([weak](const asio::error_code& error) {
    auto t = weak.lock();
    if (error || !t || !t->alive) return;
    // The next due time keeps the rhythm; a late timer does not catch up.
    t->due += t->interval;
    const Clock::time_point now = Clock::now();
    // With a 100 ms interval and a due time of 1000, firing at 1030 gives 1100, but firing at 1250
    // gives 1350, as 1100 has already passed.
    if (t->due <= now) t->due = now + t->interval;
    QObject* object = t->object;
    const int id = t->id;
    // Armed before the event: its receiver may kill or restart the timer.
    static_cast<TAsioEventDispatcher*>(QAbstractEventDispatcher::instance(object->thread()))->ArmTimer(t);
    QTimerEvent event(id);
    QCoreApplication::sendEvent(object, &event);
  });
}

bool TAsioEventDispatcher::unregisterTimer(int timerId) {
  auto it = timers_.find(timerId);
  if (it == timers_.end()) return false;
  it->second->alive = false;
  it->second->timer.cancel();
  timers_.erase(it);
  return true;
}

bool TAsioEventDispatcher::unregisterTimers(QObject* object) {
  bool any = false;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second->object == object) {
      it->second->alive = false;
      it->second->timer.cancel();
      it = timers_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

QList<QAbstractEventDispatcher::TimerInfo> TAsioEventDispatcher::registeredTimers(QObject* object) const {
  QList<TimerInfo> list;
  for (const auto& [id, timer] : timers_)
    if (timer->object == object) list.append(TimerInfo(id, static_cast<int>(timer->interval.count()), timer->type));
  return list;
}

// An unknown id gives -1 and an overdue timer 0; 2.7 ms left is cut to 2.
int TAsioEventDispatcher::remainingTime(int timerId) {
  auto it = timers_.find(timerId);
  if (it == timers_.end()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second->due - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// ---------------------------------------------------------------- sockets

void TAsioEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
  const int fd = static_cast<int>(notifier->socket());
  auto& d = descriptors_[fd];
  if (!d) d = std::make_shared<Descriptor>(edContext(), fd);
  const int kind = static_cast<int>(notifier->type());
  d->notifiers[kind] = notifier;
  ArmDescriptor(d, kind);
}

// Waits once for readiness and moves no data; reading or writing is left to the notifier's
// receiver. The handler clears the flag before sending the event, so a notifier registered again
// meanwhile can arm its own wait, and the call after the event then returns at once.
void TAsioEventDispatcher::ArmDescriptor(const std::shared_ptr<Descriptor>& d, int kind) {
  if (d->armed[kind]) return;
  d->armed[kind] = true;
  std::weak_ptr<Descriptor> weak = d;
  d->stream.async_wait(edWaitType(kind), [this, weak, kind](const asio::error_code& error) {
    auto desc = weak.lock();
    if (!desc) return;
    desc->armed[kind] = false;
    if (error || !desc->notifiers[kind]) return;
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(desc->notifiers[kind], &event);
    // The notifier may have gone while its event ran.
    if (desc->notifiers[kind]) ArmDescriptor(desc, kind);
  });
}

// Only empties the slot while other kinds remain: a wait still pending for it fires, finds no
// notifier and is not renewed. The record leaves the map with its last notifier.
void TAsioEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
  const int fd = static_cast<int>(notifier->socket());
  auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return;
  std::shared_ptr<Descriptor> d = it->second;
  d->notifiers[static_cast<int>(notifier->type())] = nullptr;
  if (!d->notifiers[0] && !d->notifiers[1] && !d->notifiers[2]) descriptors_.erase(it);
}

}  // namespace kv::gui
