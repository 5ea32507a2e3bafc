/*
 * Sends the four kinds of message through Box, which fetches the application's title anew for the
 * caption; Question counts an answer other than IDYES as no.
 */
#include "core/MessageBoxes.h"

#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"

namespace kv {

namespace {

int Box(const std::string& msg, uint32_t flags) { return MessageBox(msg, Application().Title(), flags); }

}  // namespace

void Information(const std::string& msg, const std::string&) { Box(msg, MB_OK | MB_ICONINFORMATION); }

void MsgError(const std::string& msg, const std::string&) { Box(msg, MB_OK | MB_ICONERROR); }

bool Question(const std::string& msg, const std::string&) { return Box(msg, MB_YESNO | MB_ICONQUESTION) == IDYES; }

int32_t Confirmation(const std::string& msg) { return Box(msg, MB_YESNOCANCEL | MB_ICONQUESTION); }

}  // namespace kv
