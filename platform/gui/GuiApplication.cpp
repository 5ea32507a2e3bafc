/*
 * Puts Qt on the library's main loop and supplies the message box and the password prompt as Qt
 * dialogs. The constructor claims the thread, creates the QApplication, installs the loop host and
 * swaps in the two dialog handlers, keeping the old ones for the destructor to put back. Both
 * dialogs go through gaOnGuiThread, so a worker thread can call them and blocks until the user has
 * answered.
 */
#include "platform/gui/GuiApplication.h"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include "platform/app/Application.h"
#include "platform/gui/QtLoopHost.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv::gui {

QString QtText(const std::string& aAnsi) { return QString::fromStdString(AnsiToUtf8(aAnsi)); }

std::string AnsiText(const QString& aText) { return Utf8ToAnsi(aText.toStdString()); }

namespace {

// Runs fn on the GUI thread (the main loop's) and returns its result.
template <class R>
R gaOnGuiThread(const std::function<R()>& fn) {
  // The main thread calls fn directly; another thread hands it over, and the locals captured by
  // reference stay valid because Synchronize returns only after fn has run.
  if (Application().IsMainThread()) return fn();
  R result{};
  Application().Synchronize([&] { result = fn(); });
  return result;
}

}  // namespace

int QtMessageBox(const std::string& aText, const std::string& aCaption, uint32_t aFlags) {
  return gaOnGuiThread<int>([&] {
    QMessageBox box;
    box.setWindowTitle(QtText(aCaption));
    box.setText(QtText(aText));
    switch (aFlags & MB_ICONMASK) {
      case MB_ICONERROR: box.setIcon(QMessageBox::Critical); break;
      case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
      case MB_ICONWARNING: box.setIcon(QMessageBox::Warning); break;
      case MB_ICONINFORMATION: box.setIcon(QMessageBox::Information); break;
      default: break;
    }
    struct Choice {
      QMessageBox::StandardButton button;
      int id;
    };
    std::vector<Choice> choices;
    switch (aFlags & MB_TYPEMASK) {
      case MB_OKCANCEL: choices = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}}; break;
      case MB_ABORTRETRYIGNORE:
        choices = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
        break;
      case MB_YESNOCANCEL:
        choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
        break;
      case MB_YESNO: choices = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}}; break;
      case MB_RETRYCANCEL: choices = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}}; break;
      default: choices = {{QMessageBox::Ok, IDOK}}; break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices) buttons |= c.button;
    box.setStandardButtons(buttons);
    // The order within each list matters: its first choice becomes the default button, so Yes in a
    // yes/no box.
    box.setDefaultButton(choices.front().button);
    const int answer = box.exec();
    for (const Choice& c : choices)
      if (answer == c.button) return c.id;
    // Closed by the window's close box: the box's way out.
    for (const Choice& c : choices)
      if (c.id == IDCANCEL || c.id == IDNO) return c.id;
    // Reached when neither cancel nor no is on offer: a lone OK answers IDOK, abort/retry/ignore
    // answers IDABORT.
    return choices.front().id;
  });
}

bool QtPasswordDialog(const std::string& aCaption, const std::string& aPrompt, std::string& aPassword) {
  return gaOnGuiThread<bool>([&] {
    bool ok = false;
    const QString text =
        QInputDialog::getText(nullptr, QtText(aCaption), QtText(aPrompt), QLineEdit::Password, QString(), &ok);
    // Cancelling leaves aPassword as it was; accepting an empty field returns true and empties it.
    if (!ok) return false;
    aPassword = AnsiText(text);
    return true;
  });
}

TGuiApplication::TGuiApplication(int& argc, char** argv) {
  // Before anything may need a loop: this thread is the main thread.
  Application().Claim();
  // QApplication keeps the reference to argc, so argc and argv must outlive this object.
  app_ = std::make_unique<QApplication>(argc, argv);
  host_ = std::make_shared<TQtLoopHost>();
  Application().SetLoopHost(host_);
  QObject::connect(app_.get(), &QGuiApplication::lastWindowClosed, [] { Application().Terminate(); });
  oldBox_ = SetMessageBoxHandler(QtMessageBox);
  oldPassword_ = SetPasswordDialogHandler(QtPasswordDialog);
}

// The old handlers go back first, so later boxes and prompts no longer come to Qt; the host is
// then detached and let go before the QApplication is destroyed.
TGuiApplication::~TGuiApplication() {
  SetMessageBoxHandler(oldBox_);
  SetPasswordDialogHandler(oldPassword_);
  Application().SetLoopHost(nullptr);
  host_.reset();
  app_.reset();
}

int TGuiApplication::Run() {
  Application().Run();
  return 0;
}

}  // namespace kv::gui
