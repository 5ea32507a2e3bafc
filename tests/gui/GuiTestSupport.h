#pragma once
// The window tests' process: one Qt application on the library's main loop,
// made on the test thread before the first test (Qt's offscreen platform
// unless QT_QPA_PLATFORM names another), and a wait that keeps the one loop
// going until what a test waits for has happened.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "client/FileClient.h"
#include "client/Request.h"
#include "platform/app/Application.h"
#include "platform/gui/GuiApplication.h"
#include "platform/rtl/Streams.h"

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

// Runs the one loop (Qt's events and the library's handlers) until done()
// or the time-out; returns done(). done() is looked at after every event
// and every few milliseconds (another thread may make it true).
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  if (done()) return true;
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  look.start(5);
  QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

// The whole of a server file, read through a logged-in request's file client.
inline std::string ServedFileText(kv::TRequest& request, const std::string& name) {
  std::unique_ptr<kv::TFileClient> file = request.GetFileClient();
  file->Open(name, kv::fmOpenRead);
  kv::TMemoryStream text;
  file->CopyTo(text, 0);
  file->Close();
  return std::string(static_cast<const char*>(text.Memory()), text.Size());
}

}  // namespace kvtest
