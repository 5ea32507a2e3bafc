#pragma once
// The window tests' process: one Qt application on the library's main loop,
// made on the test thread before the first test (Qt's offscreen platform
// unless QT_QPA_PLATFORM names another), and a wait that keeps the one loop
// going until what a test waits for has happened.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/app/Application.h"
#include "platform/gui/GuiApplication.h"

namespace kvtest {

class GuiEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "kv_gui_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<kv::gui::TGuiApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

private:
  std::unique_ptr<kv::gui::TGuiApplication> app_;
};

// Runs the loop (Qt's events and the library's handlers) until done() or
// the time-out; returns done().
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    kv::Application().Context().run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kvtest
