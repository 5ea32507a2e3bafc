#pragma once
// Tabulon's window (--window): its form, and a note on what it does once made.
#include <memory>

namespace kv::gui {
class TForm;
}

namespace kv::tabulon {

// Form1: the caption "BDE서버 for Kavlon" (CP949), a client area of 339 × 213.
std::unique_ptr<gui::TForm> MakeTabulonForm();
// The server with its window; argv without "--window".
int TabulonWindowMain(int argc, char** argv);

}  // namespace kv::tabulon
