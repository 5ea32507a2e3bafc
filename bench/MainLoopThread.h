#pragma once
// The application's main loop on a thread of its own while a benchmark runs:
// started (and running) on construction, stopped and joined on destruction.
#include <future>
#include <memory>
#include <thread>

#include "platform/app/Application.h"

namespace kvbench {

class MainLoopThread {
public:
  MainLoopThread() {
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    kv::Application().Post([started] { started->set_value(); });
    thread_ = std::thread([] { kv::Application().Run(); });
    running.wait();
  }
  ~MainLoopThread() {
    kv::Application().Terminate();
    thread_.join();
  }
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;

private:
  std::thread thread_;
};

}  // namespace kvbench
