#pragma once
// Runs the application's main loop on a thread of its own for the length of a
// test. The loop thread is the main thread meanwhile: the test's own thread
// reaches it through Synchronize and Post like any worker.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <thread>

#include "platform/app/Application.h"

namespace kvtest {

class MainLoop {
public:
  MainLoop() {
    thread_ = std::thread([this] {
      try {
        kv::Application().Run();
      } catch (...) {
        error_ = std::current_exception();
        failed_ = true;
        kv::Application().WakeWaiters();
      }
    });
    // Run takes the loop over (also from the library's own loop thread) and
    // wakes the waiters once its thread is the main thread.
    const std::thread::id id = thread_.get_id();
    kv::Application().WaitServicingSync([&] { return failed_.load() || kv::Application().MainThreadId() == id; });
    if (failed_) {
      thread_.join();
      std::rethrow_exception(error_);  // Run refused to start
    }
  }

  ~MainLoop() {
    kv::Application().Terminate();
    thread_.join();
  }

  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  std::thread::id ThreadId() const { return thread_.get_id(); }

  // Runs fn on the main thread and waits for it.
  template <class Fn>
  void OnMain(Fn&& fn) {
    kv::Application().Synchronize(std::forward<Fn>(fn));
  }

  // Waits until everything posted before this call has run.
  void Flush() {
    kv::Application().Synchronize([] {});
  }

private:
  std::thread thread_;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

// A test whose main loop runs from set-up to tear-down.
class MainLoopTest : public ::testing::Test {
protected:
  MainLoop loop_;
};

}  // namespace kvtest
