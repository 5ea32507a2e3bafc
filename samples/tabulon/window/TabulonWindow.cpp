/*
 * Runs the same server as TabulonMain, but with a small form and an information box.
 * TabulonWindowMain passes two factories to SampleWindowMain: one turns the parsed options into a
 * server, the other builds the form from its text and shows it.
 */
#include "samples/tabulon/window/TabulonWindow.h"

#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "platform/classes/TextForm.h"
#include "platform/gui/Controls.h"
#include "platform/rtl/AnsiStrings.h"
#include "samples/common/window/SampleWindow.h"
#include "samples/tabulon/Tabulon.h"

namespace kv::tabulon {

std::unique_ptr<gui::TForm> MakeTabulonForm() {
  // "BDE서버 for Kavlon" in CP949.
  const std::string text = Cp949ToAnsi(
      "object Form1: TForm\n"
      "  Caption = 'BDE\xBC\xAD\xB9\xF6 for Kavlon'\n"
      "  ClientWidth = 339\n"
      "  ClientHeight = 213\n"
      "end\n");
  // The form has no owner component, so the returned pointer alone frees it.
  auto form = std::make_unique<gui::TForm>(nullptr);
  LoadForm(form.get(), text);
  return form;
}

int TabulonWindowMain(int argc, char** argv) {
  return samples::SampleWindowMain(
      "tabulon", "Tabulon, a database server", "tabulon.users", argc, argv,
      [](const samples::TServerOptions& aOptions, samples::TLogEvent aLog) -> std::unique_ptr<samples::TSampleServer> {
        TTabulonOptions options;
        // Copies the shared options; the database file settings keep their defaults.
        static_cast<samples::TServerOptions&>(options) = aOptions;
        return std::make_unique<TTabulon>(options, std::move(aLog));
      },
      [](samples::TSampleServer&) {
        std::unique_ptr<gui::TForm> form = MakeTabulonForm();
        // The note shows once the loop runs, over the form, while the
        // server serves (a stop signal ends both).
        form->Show();
        // The posted function captures nothing, so it does not depend on the form still existing
        // when it runs.
        Application().Post([] {
          MessageBox(
              "Tabulon serves the database DBDEMOS to Kavlon clients.\n"
              "Logins and logouts are announced to every connected client; the log is on standard output.",
              "Tabulon", MB_OK | MB_ICONINFORMATION);
        });
        return form;
      });
}

}  // namespace kv::tabulon
