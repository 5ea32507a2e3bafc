#pragma once
// Horvane's window (--window): the memo that the virtual file serves and a
// label that says so.
#include <memory>

namespace kv::gui {
class TForm;
class TMemo;
}  // namespace kv::gui

namespace kv::horvane {

class THorvane;

// Form1 with Memo1 (the sample lines) and Label1; from now on the server's
// virtual file is the memo's current text.
std::unique_ptr<gui::TForm> MakeHorvaneForm(THorvane& aServer);
gui::TMemo* Memo1Of(gui::TForm& aForm);
// The server with its window; argv without "--window".
int HorvaneWindowMain(int argc, char** argv);

}  // namespace kv::horvane
