#pragma once
// The password prompt. Like message boxes, every prompt goes through one
// replaceable handler; without a desktop the default handler writes
// "caption: prompt" to standard error and answers that no password was given,
// so servers and tests never block on a prompt.
#include <functional>
#include <string>

namespace kv {

// Asks for a password. True with the answer in Password; false when the user
// gave none (Password is then left alone). Handlers must never echo or log
// what they are given or answer.
using TPasswordDialogHandler =
    std::function<bool(const std::string& caption, const std::string& prompt, std::string& password)>;

// Asks through the current handler. Callable from any thread; the handler runs
// on the calling thread.
bool PasswordDialog(const std::string& caption, const std::string& prompt, std::string& password);

// Installs a handler and returns the previous one. An empty handler restores
// the headless default.
TPasswordDialogHandler SetPasswordDialogHandler(TPasswordDialogHandler handler);

}  // namespace kv
