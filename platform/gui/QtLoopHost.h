#pragma once
// Qt's own event loop as the library's main loop: Qt's dispatcher, whichever
// the platform picks, runs the GUI thread and waits for the window system,
// Qt's timers and sockets, and the loop's ReadyDescriptor; the library's
// work (posted work, Synchronize calls, timers, socket events) runs from a
// socket notifier on that descriptor and from a posted event, a batch at a
// time, so Qt's input and painting get their turns in between.
#include <QObject>
#include <atomic>
#include <memory>
#include <mutex>

#include "platform/app/Application.h"

class QSocketNotifier;

namespace kv::gui {

class TQtLoopHost final : public TLoopHost {
public:
  // On the GUI thread, once the QApplication stands.
  TQtLoopHost();
  ~TQtLoopHost() override;

  void Wake() override;
  void Exec() override;
  void Quit() override;
  bool ProcessEvents() override;

private:
  class Receiver;
  void Turn();

  std::mutex mutex_;                    // the receiver against other threads' posts
  std::unique_ptr<Receiver> receiver_;  // lives on the GUI thread
  std::unique_ptr<QSocketNotifier> notifier_;
  std::atomic<bool> wakePending_{false};
};

}  // namespace kv::gui
