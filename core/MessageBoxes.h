#pragma once
// The library's message boxes. They show only the message; the caption
// argument is accepted for the callers' sake and the box carries the
// application's title. All go through MessageBox (platform/app/Dialogs.h).
#include <cstdint>
#include <string>

namespace kv {

// Information box with OK.
void Information(const std::string& msg, const std::string& caption = "");
// Error box with OK.
void MsgError(const std::string& msg, const std::string& caption = "");
// Yes/No box; true when Yes was chosen.
bool Question(const std::string& msg, const std::string& caption = "");
// Yes/No/Cancel box; the button chosen (IDYES 6, IDNO 7, IDCANCEL 2).
int32_t Confirmation(const std::string& msg);

}  // namespace kv
