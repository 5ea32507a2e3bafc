// Qt's event loop and the library's main loop are one loop on the GUI
// thread: Qt's timers and posted events, the library's posted work, timers,
// socket events and Synchronize calls from workers all run there, under a
// Qt event loop as under Run; message boxes and password prompts are Qt
// dialogs, shown on the GUI thread whoever asks.
#include <QEventLoop>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <asio.hpp>
#include <atomic>
#include <thread>

#include "platform/app/Dialogs.h"
#include "platform/app/PasswordDialog.h"
#include "tests/gui/GuiTestSupport.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// Calls fn with the first modal dialog of type W once it shows.
template <class W>
void WhenModal(std::function<void(W*)> fn) {
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, fn] {
    if (auto* w = qobject_cast<W*>(QApplication::activeModalWidget())) {
      poll->stop();
      poll->deleteLater();
      fn(w);
    }
  });
  poll->start(5);
}

}  // namespace

TEST(GuiLoop, EveryKindOfWorkRunsOnTheGuiThreadInOneLoop) {
  EXPECT_TRUE(Application().IsMainThread());
  EXPECT_TRUE(Application().Claimed());
  EXPECT_FALSE(Application().RunningOwnThread());
  const std::thread::id gui = std::this_thread::get_id();

  std::atomic<int> onGui{0};
  std::atomic<int> elsewhere{0};
  auto mark = [&] { (std::this_thread::get_id() == gui ? onGui : elsewhere)++; };

  // A socket on the main loop's context, connected to from a worker.
  asio::ip::tcp::acceptor acceptor(Application().Context(), {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket accepted(Application().Context());
  acceptor.async_accept(accepted, [&](const asio::error_code& error) {
    EXPECT_FALSE(error);
    mark();
  });
  const unsigned short port = acceptor.local_endpoint().port();

  QTimer::singleShot(10, [&] { mark(); });
  Application().SetTimer(
      10, [&] { mark(); }, false);
  std::thread worker([&] {
    Application().Post([&] { mark(); });
    Application().Synchronize([&] { mark(); });
    QMetaObject::invokeMethod(
        qApp, [&] { mark(); }, Qt::QueuedConnection);
    asio::io_context own;
    asio::ip::tcp::socket client(own);
    client.connect({asio::ip::address_v4::loopback(), port});
  });
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (onGui + elsewhere == 6) loop.quit();
  });
  check.start(5);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  loop.exec();
  worker.join();
  EXPECT_EQ(onGui, 6);
  EXPECT_EQ(elsewhere, 0);
}

// Run takes the claimed loop over and runs Qt's events too; Terminate from a
// Qt timer ends it. A claim is made again for the tests after.
TEST(GuiLoop, RunRunsQtEventsUntilTerminate) {
  bool fired = false;
  QTimer::singleShot(5, [&] {
    fired = true;
    Application().Terminate();
  });
  Application().Run();
  EXPECT_TRUE(fired);
  EXPECT_FALSE(Application().Claimed());
  Application().Claim();
  EXPECT_TRUE(Application().IsMainThread());
  EXPECT_FALSE(Application().RunningOwnThread());
}

// A box asked for on a worker shows on the GUI thread, with the system's
// Korean caption converted, and answers with the button clicked.
TEST(GuiLoop, MessageBoxIsAQtDialogOnTheGuiThread) {
  const std::string caption = "BDE\xBC\xAD\xB9\xF6";  // "BDE서버" in CP949
  QString shownTitle, shownText;
  WhenModal<QMessageBox>([&](QMessageBox* box) {
    shownTitle = box->windowTitle();
    shownText = box->text();
    EXPECT_EQ(box->icon(), QMessageBox::Question);
    QTest::mouseClick(box->button(QMessageBox::Cancel), Qt::LeftButton);
  });
  std::atomic<int> answer{0};
  std::thread worker([&] { answer = MessageBox("Go on?", caption, MB_OKCANCEL | MB_ICONQUESTION); });
  ASSERT_TRUE(kvtest::PumpUntil([&] { return answer != 0; }));
  worker.join();
  EXPECT_EQ(answer, IDCANCEL);
  EXPECT_EQ(shownTitle, QString::fromUtf8("BDE서버"));
  EXPECT_EQ(shownText, QStringLiteral("Go on?"));
}

TEST(GuiLoop, PasswordPromptHidesWhatIsTyped) {
  QLineEdit::EchoMode mode = QLineEdit::Normal;
  WhenModal<QInputDialog>([&](QInputDialog* dialog) {
    auto* field = dialog->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    mode = field->echoMode();
    QTest::keyClicks(field, "s3cret");
    dialog->accept();
  });
  std::string password;
  EXPECT_TRUE(PasswordDialog("Postchange", "Password for admin:", password));
  EXPECT_EQ(mode, QLineEdit::Password);
  EXPECT_EQ(password, "s3cret");

  WhenModal<QInputDialog>([](QInputDialog* dialog) { dialog->reject(); });
  std::string untouched = "kept";
  EXPECT_FALSE(PasswordDialog("Postchange", "Password for admin:", untouched));
  EXPECT_EQ(untouched, "kept");
}
