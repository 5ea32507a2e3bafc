/*
 * Passes a password request to the handler installed at that moment, or prints the prompt and
 * declines when there is none; one mutex guards the handler's copying and swapping.
 */
#include "platform/app/PasswordDialog.h"

#include <cstdio>
#include <mutex>

namespace kv {

namespace {

std::mutex passwordHandlerMutex;
TPasswordDialogHandler passwordHandler;  // empty: the headless default

// The password parameter is unnamed because it is neither read nor written: the caller's string
// keeps its value and never reaches stderr.
bool HeadlessPasswordDialog(const std::string& caption, const std::string& prompt, std::string&) {
  std::string line = caption.empty() ? prompt : caption + ": " + prompt;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return false;
}

}  // namespace

bool PasswordDialog(const std::string& caption, const std::string& prompt, std::string& password) {
  TPasswordDialogHandler handler;
  {
    std::lock_guard lock(passwordHandlerMutex);
    // The copy stays valid if the handler is replaced during the prompt.
    handler = passwordHandler;
  }
  // Called outside the lock: a handler may take its time or show boxes.
  return handler ? handler(caption, prompt, password) : HeadlessPasswordDialog(caption, prompt, password);
}

TPasswordDialogHandler SetPasswordDialogHandler(TPasswordDialogHandler handler) {
  std::lock_guard lock(passwordHandlerMutex);
  TPasswordDialogHandler previous = std::move(passwordHandler);
  passwordHandler = std::move(handler);
  return previous;
}

}  // namespace kv
