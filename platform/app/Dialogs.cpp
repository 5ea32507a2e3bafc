/*
 * Answers a message box by copying the installed handler under a mutex and running the copy on the
 * caller's thread, or, with none installed, by printing the text and returning at once. The preset
 * answer is an atomic outside that mutex, so it can be changed without waiting for a handler swap.
 */
#include "platform/app/Dialogs.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/app/Application.h"

namespace kv {

namespace {

std::mutex handlerMutex;
TMessageBoxHandler currentHandler;  // empty: the headless default
std::atomic<int> defaultAnswer{0};

int HeadlessMessageBox(const std::string& text, const std::string& caption, uint32_t flags) {
  std::string line = caption.empty() ? text : caption + ": " + text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // Loaded once, so the value tested is the value returned even if another thread changes it in
  // between.
  int answer = defaultAnswer.load();
  return answer != 0 ? answer : FirstButton(flags);
}

}  // namespace

int FirstButton(uint32_t flags) {
  // The mask drops the icon bits: 0x24 & 0x0F is 0x04, MB_YESNO, which gives IDYES.
  switch (flags & MB_TYPEMASK) {
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    default: return IDOK;
  }
}

int MessageBox(const std::string& text, const std::string& caption, uint32_t flags) {
  TMessageBoxHandler handler;
  {
    std::lock_guard lock(handlerMutex);
    handler = currentHandler;
  }
  // Called outside the lock: a handler may show boxes of its own.
  return handler ? handler(text, caption, flags) : HeadlessMessageBox(text, caption, flags);
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler) {
  std::lock_guard lock(handlerMutex);
  TMessageBoxHandler previous = std::move(currentHandler);
  currentHandler = std::move(handler);
  return previous;
}

void SetDefaultMessageBoxAnswer(int answer) { defaultAnswer.store(answer); }

int DefaultMessageBoxAnswer() { return defaultAnswer.load(); }

void ShowMessage(const std::string& text) { MessageBox(text, Application().Title(), MB_OK); }

}  // namespace kv
