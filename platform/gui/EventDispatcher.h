#pragma once
// Qt's event dispatcher on the application's main loop: Qt's posted events,
// timers and socket notifiers become handlers of Application().Context(), so
// Qt's event loop and the library's main loop are one loop on the GUI thread.
// Waiting for events is the reactor's wait: an idle window wakes for nothing.
#include <QAbstractEventDispatcher>
#include <atomic>
#include <map>
#include <memory>

namespace kv::gui {

class TAsioEventDispatcher : public QAbstractEventDispatcher {
public:
  TAsioEventDispatcher();
  ~TAsioEventDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
  void registerSocketNotifier(QSocketNotifier* notifier) override;
  void unregisterSocketNotifier(QSocketNotifier* notifier) override;
  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject* object) override;
  QList<TimerInfo> registeredTimers(QObject* object) const override;
  int remainingTime(int timerId) override;
  void wakeUp() override;
  void interrupt() override;

private:
  struct Timer;
  struct Descriptor;
  void ArmTimer(const std::shared_ptr<Timer>& timer);
  void ArmDescriptor(const std::shared_ptr<Descriptor>& d, int kind);
  // Qt's own work: posted events and the window system's queue.
  bool SendQtEvents(QEventLoop::ProcessEventsFlags flags);

  std::map<int, std::shared_ptr<Timer>> timers_;
  std::map<int, std::shared_ptr<Descriptor>> descriptors_;  // by file descriptor
  // A wake-up is queued on the loop and not yet run (coalesces wakeUp calls).
  std::shared_ptr<std::atomic<bool>> wakePending_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace kv::gui
