#pragma once
// Message boxes. Every box goes through one replaceable handler; without a
// desktop the default handler writes "caption: text" to standard error and
// answers with a configured button, so servers and tests never block on a box.
#include <cstdint>
#include <functional>
#include <string>

namespace kv {

// Button ids returned by MessageBox.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Button sets (low four bits of the flags).
inline constexpr uint32_t MB_OK = 0x00;
inline constexpr uint32_t MB_OKCANCEL = 0x01;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x02;
inline constexpr uint32_t MB_YESNOCANCEL = 0x03;
inline constexpr uint32_t MB_YESNO = 0x04;
inline constexpr uint32_t MB_RETRYCANCEL = 0x05;
inline constexpr uint32_t MB_TYPEMASK = 0x0F;
// Icons.
inline constexpr uint32_t MB_ICONERROR = 0x10;
inline constexpr uint32_t MB_ICONSTOP = MB_ICONERROR;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONWARNING = 0x30;
inline constexpr uint32_t MB_ICONINFORMATION = 0x40;
inline constexpr uint32_t MB_ICONMASK = 0xF0;

using TMessageBoxHandler = std::function<int(const std::string& text, const std::string& caption, uint32_t flags)>;

// Shows a box through the current handler and returns the chosen button id.
// Callable from any thread; the handler runs on the calling thread.
int MessageBox(const std::string& text, const std::string& caption, uint32_t flags);

// Installs a handler and returns the previous one. An empty handler restores
// the headless default.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler);

// The answer of the headless default handler: 0 (the default) means the first
// button of the box's set: IDOK for MB_OK and MB_OKCANCEL, IDABORT, IDYES for
// MB_YESNOCANCEL and MB_YESNO, IDRETRY for MB_RETRYCANCEL. Any other value is
// returned as it is.
void SetDefaultMessageBoxAnswer(int answer);
int DefaultMessageBoxAnswer();

// The first button of the flags' button set (IDOK for an unknown set).
int FirstButton(uint32_t flags);

// A box with only OK, captioned with the application's title.
void ShowMessage(const std::string& text);

}  // namespace kv
