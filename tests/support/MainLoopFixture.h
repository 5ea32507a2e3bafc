#pragma once
// Runs the application's main loop on a thread of its own for the length of a
// test. The loop thread is the main thread meanwhile: the test's own thread
// reaches it through Synchronize and Post like any worker.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/app/Application.h"

namespace kvtest {

class MainLoop {
public:
  MainLoop() {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    // Runs once the loop runs (after any work left queued by an earlier loop).
    kv::Application().Post([started] { started->set_value(); });
    thread_ = std::thread([started] {
      try {
        kv::Application().Run();
      } catch (...) {
        try {
          started->set_exception(std::current_exception());
        } catch (const std::future_error&) {
        }
      }
    });
    if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      kv::Application().Terminate();
      thread_.join();
      throw std::runtime_error("the main loop did not start");
    }
    running.get();  // re-raises when Run refused to start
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
};

// A test whose main loop runs from set-up to tear-down.
class MainLoopTest : public ::testing::Test {
protected:
  MainLoop loop_;
};

}  // namespace kvtest
