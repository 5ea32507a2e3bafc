#pragma once
// A window program's application: Qt Widgets on the library's main loop.
// Made first thing in main, on the thread that will run the loop: it claims
// the main loop for that thread (so no request ever starts the library's own
// loop thread), makes Qt's own event loop the main loop (QtLoopHost.h), and
// shows message boxes and password prompts as Qt dialogs. Run then runs the
// one loop until Terminate or until the last window closes.
#include <QApplication>
#include <memory>

#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "platform/app/PasswordDialog.h"

namespace kv::gui {

class TGuiApplication {
public:
  TGuiApplication(int& argc, char** argv);
  // Puts back the dialog handlers it replaced.
  ~TGuiApplication();
  TGuiApplication(const TGuiApplication&) = delete;
  TGuiApplication& operator=(const TGuiApplication&) = delete;

  // Application().Run() on this thread; returns the exit code (0).
  int Run();
  QApplication& Qt() { return *app_; }

private:
  std::unique_ptr<QApplication> app_;
  std::shared_ptr<TLoopHost> host_;
  TMessageBoxHandler oldBox_;
  TPasswordDialogHandler oldPassword_;
};

// A box as a Qt dialog (on the GUI thread; other threads wait for it there).
int QtMessageBox(const std::string& aText, const std::string& aCaption, uint32_t aFlags);
// A password prompt as a Qt dialog whose field never shows what is typed.
bool QtPasswordDialog(const std::string& aCaption, const std::string& aPrompt, std::string& aPassword);

// Texts of the system (ANSI code page) as Qt strings and back.
QString QtText(const std::string& aAnsi);
std::string AnsiText(const QString& aText);

}  // namespace kv::gui
