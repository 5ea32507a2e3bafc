#pragma once
// The window programs on a real X server: an Xvfb of the test's own, on a
// display number it picks itself (-displayfd), Qt's xcb platform on it, and
// the user's hands as real X input events (xdotool, through XTest): what
// the programs get is what a person's mouse and keyboard give them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "platform/gui/GuiApplication.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace kvtest {

// A program started by the test (no shell), ended and reaped with the test.
class Child {
public:
  // Standard output comes through Line(); standard error goes to errFile.
  Child(const std::vector<std::string>& aArgs, const std::string& aCwd, const std::string& aErrFile) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (const std::string& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, aErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!aCwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, aCwd.c_str());
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The next line of its standard output (waits for it); false at its end.
  bool Line(std::string& aLine) {
    aLine.clear();
    for (char c; ::read(out_, &c, 1) == 1;) {
      if (c == '\n') return true;
      aLine += c;
    }
    return false;
  }

private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Xvfb on a free display, DISPLAY naming it for this process and its
// children, and the window programs' Qt application on it (xcb).
class RealDisplayEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    std::string path;
    if (Shell("command -v Xvfb", path) != 0 || Shell("command -v xdotool", path) != 0)
      FAIL() << "Xvfb and xdotool are needed (scripts/test.sh installs them)";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Xvfb writes the number of the display it took to descriptor 3.
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    const int rc = ::posix_spawnp(&xvfb_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0) << "cannot start Xvfb";
    std::string display;
    for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';) display += c;
    ::close(fds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb named no display";
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "kv_x11_tests";
    static char* args[] = {name, nullptr};
    app_ = std::make_unique<kv::gui::TGuiApplication>(argc, args);
  }
  void TearDown() override {
    app_.reset();
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      int status = 0;
      ::waitpid(xvfb_, &status, 0);
    }
  }

private:
  pid_t xvfb_ = -1;
  std::unique_ptr<kv::gui::TGuiApplication> app_;
};

// xdotool with the words given; its output.
inline std::string Xdo(const std::string& aArgs) {
  std::string out;
  const int rc = Shell("xdotool " + aArgs + " 2>&1", out);
  EXPECT_EQ(rc, 0) << "xdotool " << aArgs << ": " << out;
  return out;
}

// The X window of a program, once it shows one whose name matches.
inline unsigned long WindowOf(pid_t aPid, const std::string& aName) {
  std::string out;
  Eventually(
      [&] {
        return Shell("xdotool search --all --onlyvisible --pid " + std::to_string(aPid) + " --name " +
                         ShellQuoted(aName) + " 2>/dev/null",
                     out) == 0 &&
               !out.empty();
      },
      std::chrono::seconds(60));
  return out.empty() ? 0 : std::stoul(out);
}

// What the X server shows in a window (grabbed from the server, so a window
// that was never painted is black): on the GUI thread.
inline QImage Grab(unsigned long aWindow) {
  return QGuiApplication::primaryScreen()->grabWindow(static_cast<WId>(aWindow)).toImage();
}

// How many colours an image has, up to a bound.
inline int Colours(const QImage& aImage, int aBound = 64) {
  QSet<QRgb> seen;
  for (int y = 0; y < aImage.height(); ++y)
    for (int x = 0; x < aImage.width(); ++x) {
      seen.insert(aImage.pixel(x, y));
      if (seen.size() >= aBound) return aBound;
    }
  return static_cast<int>(seen.size());
}

// Whether a window of another program shows a painting (more than a few
// colours) within the deadline: a window is mapped before it is painted.
inline bool Painted(unsigned long aWindow) {
  return Eventually([&] { return Colours(Grab(aWindow)) > 8; }, std::chrono::seconds(60));
}

}  // namespace kvtest
