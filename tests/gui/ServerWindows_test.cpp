// The sample servers' windows: Horvane's memo is what its virtual file
// serves, as the memo reads now; Tabulon's form has its Korean caption and
// size. Under a real X server (xvfb-run) each program shows a top-level
// window with its caption.
#include <QLabel>
#include <QPlainTextEdit>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "client/ClientSockel.h"
#include "client/FileClient.h"
#include "client/Request.h"
#include "platform/gui/Controls.h"
#include "platform/rtl/Streams.h"
#include "samples/common/UsersFile.h"
#include "samples/horvane/Horvane.h"
#include "samples/horvane/window/HorvaneWindow.h"
#include "samples/tabulon/window/TabulonWindow.h"
#include "server/Server.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/TestSupport.h"

using namespace kv;

TEST(ServerWindows, HorvaneServesTheMemoAsItReadsNow) {
  kvtest::TempDir dir;
  horvane::THorvaneOptions options;
  options.Port = 0;
  options.UsersFile = dir.File("horvane.users");
  options.TmpFile = dir.File("horvane.tmp");
  const std::string password = *samples::TUsersFile(options.UsersFile).CreateWithAdmin();
  horvane::THorvane server(options, nullptr);
  std::unique_ptr<gui::TForm> form = horvane::MakeHorvaneForm(server);
  server.Open();
  EXPECT_EQ(form->Caption(), "Form1");
  EXPECT_EQ(form->ClientWidth(), 461);
  EXPECT_EQ(form->ClientHeight(), 379);
  auto* label = dynamic_cast<gui::TLabel*>(form->FindComponent("Label1"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Label()->text(), QString::fromUtf8("메모의 내용은 가상파일 서비스를 제공하기 위한 것입니다."));
  EXPECT_EQ(label->Label()->pos(), QPoint(24, 215));
  gui::TMemo* memo = horvane::Memo1Of(*form);
  ASSERT_NE(memo, nullptr);
  EXPECT_EQ(memo->Memo()->geometry(), QRect(16, 32, 337, 177));

  TClientSockel engine(nullptr);
  TRequest request(nullptr);
  request.SetClientEngine(&engine);
  request.ConnectProp()->SetHost("127.0.0.1");
  request.ConnectProp()->SetPort(static_cast<uint32_t>(server.Port()));
  request.ConnectProp()->SetUserName("admin");
  request.ConnectProp()->SetPassword(password);
  request.SetWaitCursor(0);
  request.SetTimeOut(20);
  ASSERT_TRUE(request.Open(true));
  auto read = [&] { return kvtest::ServedFileText(request, horvane::VirtualFileName()); };
  // The sample lines first, then what the memo was changed to.
  EXPECT_EQ(read(), horvane::MemoText());
  memo->Memo()->setPlainText(QString::fromUtf8("첫 줄\nsecond line"));
  EXPECT_EQ(read(), "\xC3\xB9 \xC1\xD9\r\nsecond line\r\n");
  request.SetConnected(false);
  EXPECT_TRUE(kvtest::PumpUntil([&] { return server.Server()->UserCount() == 0; }));
}

TEST(ServerWindows, TabulonFormHasItsKoreanCaption) {
  std::unique_ptr<gui::TForm> form = tabulon::MakeTabulonForm();
  EXPECT_EQ(form->Window()->windowTitle(), QString::fromUtf8("BDE서버 for Kavlon"));
  EXPECT_EQ(form->Caption(), "BDE\xBC\xAD\xB9\xF6 for Kavlon");
  EXPECT_EQ(form->Window()->size(), QSize(339, 213));
}

namespace {

std::string Shell(const std::string& aCommand) {
  std::string out;
  if (FILE* p = ::popen(aCommand.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool Have(const char* aProgram) { return !Shell(std::string("command -v ") + aProgram).empty(); }

}  // namespace

// Each program, started under xvfb-run, shows a top-level window whose name
// is its caption (the servers with --window, on a free port, open logins).
TEST(ServerWindows, ProgramsShowTheirWindowsOnARealDisplay) {
  if (!Have("Xvfb") || !Have("xwininfo"))
    GTEST_SKIP() << "Xvfb or xwininfo missing (scripts/deps.sh installs them)";
  kvtest::TempDir dir;
  struct Case {
    const char* program;
    const char* args;
    const char* caption;
  };
  const Case cases[] = {
      {KV_POSTCHANGE, "--user admin", "Form1"},
      {KV_TABULON, "--window --port 0 --open-login", "BDE서버 for Kavlon"},
      {KV_HORVANE, "--window --port 0 --open-login", "Form1"},
  };
  for (const Case& c : cases) {
    // The script starts an Xvfb on a display it picks itself (-displayfd, so
    // runs side by side and stale lock files never meet), waits for the
    // window (up to 30 s), lists the windows, and ends the program and Xvfb.
    std::ostringstream script;
    script << "cd '" << dir.Path().string() << "' && rm -f display && "
           << "{ Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>display >/dev/null 2>&1 & xpid=$!; } && "
           << "for i in $(seq 300); do [ -s display ] && break; sleep 0.1; done; "
           << "export DISPLAY=:$(cat display); ";
    // (The X keyboard library reads its replies with strndup past their end;
    // strict string checks would stop the program there, in a library.)
    script << "ASAN_OPTIONS=\"$ASAN_OPTIONS:strict_string_checks=0\" "
           << "QT_QPA_PLATFORM=xcb " << c.program << " " << c.args << " >/dev/null 2>prog.err & pid=$!; "
           << "for i in $(seq 300); do xwininfo -root -tree 2>/dev/null | grep -qF '\"" << c.caption
           << "\"' && break; sleep 0.1; done; xwininfo -root -tree; kill $pid; wait $pid; kill $xpid; wait $xpid";
    std::ofstream(dir.File("show.sh")) << script.str();
    const std::string tree = Shell("sh '" + dir.File("show.sh") + "' 2>/dev/null");
    EXPECT_NE(tree.find(std::string("\"") + c.caption + "\": (\""), std::string::npos)
        << c.program << "\n"
        << tree << Shell("cat '" + dir.File("prog.err") + "'");
  }
}
