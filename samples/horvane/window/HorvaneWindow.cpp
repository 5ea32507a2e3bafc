/*
 * Builds the server's form from a form text and makes its memo the source of the virtual file. A
 * request arrives on the file service's thread, has the memo read on the GUI thread through
 * Synchronize, and waits for the collected text. The form is made before the server opens, which
 * matters because the memo source is set without a lock.
 */
#include "samples/horvane/window/HorvaneWindow.h"

#include <QPointer>
#include <QPlainTextEdit>

#include "platform/app/Application.h"
#include "platform/classes/TextForm.h"
#include "platform/gui/Controls.h"
#include "platform/rtl/AnsiStrings.h"
#include "samples/common/window/SampleWindow.h"
#include "samples/horvane/Horvane.h"

namespace kv::horvane {

namespace {

std::string hwFormText() {
  std::string lines;
  const std::string memo = MemoText();
  // Each round cuts at a CR LF and skips its two characters. Text after the last CR LF would be
  // lost, which is why MemoText must end every line with one.
  for (size_t at = 0, end; (end = memo.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines += "\n      " + FormQuotedString(memo.substr(at, end - at));
  // "메모의 내용은 가상파일 서비스를 제공하기 위한 것입니다." in CP949.
  const std::string label = Cp949ToAnsi(
      "\xB8\xDE\xB8\xF0\xC0\xC7 \xB3\xBB\xBF\xEB\xC0\xBA \xB0\xA1\xBB\xF3\xC6\xC4\xC0\xCF "
      "\xBC\xAD\xBA\xF1\xBD\xBA\xB8\xA6 \xC1\xA6\xB0\xF8\xC7\xCF\xB1\xE2 \xC0\xA7\xC7\xD1 "
      "\xB0\xCD\xC0\xD4\xB4\xCF\xB4\xD9.");
  return "object Form1: TForm\n"
         "  Caption = 'Form1'\n"
         "  ClientWidth = 461\n"
         "  ClientHeight = 379\n"
         "  object Memo1: TMemo\n"
         "    Left = 16\n"
         "    Top = 32\n"
         "    Width = 337\n"
         "    Height = 177\n"
         "    Lines.Strings = (" +
         lines +
         ")\n"
         "  end\n"
         "  object Label1: TLabel\n"
         "    Left = 24\n"
         "    Top = 215\n"
         "    Caption = " +
         FormQuotedString(label) +
         "\n"
         "  end\n"
         "end\n";
}

}  // namespace

gui::TMemo* Memo1Of(gui::TForm& aForm) { return dynamic_cast<gui::TMemo*>(aForm.FindComponent("Memo1")); }

std::unique_ptr<gui::TForm> MakeHorvaneForm(THorvane& aServer) {
  auto form = std::make_unique<gui::TForm>(nullptr);
  LoadForm(form.get(), hwFormText());
  // The QPointer turns null when Qt destroys the widget. The plain memo1 pointer cannot tell that,
  // so it is used only after memo has been tested.
  QPointer<QPlainTextEdit> memo = Memo1Of(*form)->Memo();
  gui::TMemo* memo1 = Memo1Of(*form);
  aServer.SetMemoSource([memo, memo1] {
    std::string text;
    // The widget is the GUI thread's: the file service reads it there.
    Application().Synchronize([&] {
      // Without the widget the text stays empty, and the client gets an empty virtual file.
      if (!memo) return;
      for (const std::string& line : memo1->Lines()) text += line + "\r\n";
    });
    return text;
  });
  return form;
}

int HorvaneWindowMain(int argc, char** argv) {
  return samples::SampleWindowMain(
      "horvane", "Horvane, a file server", "horvane.users", argc, argv,
      [](const samples::TServerOptions& aOptions, samples::TLogEvent aLog) -> std::unique_ptr<samples::TSampleServer> {
        THorvaneOptions options;
        static_cast<samples::TServerOptions&>(options) = aOptions;
        return std::make_unique<THorvane>(options, std::move(aLog));
      },
      [](samples::TSampleServer& aServer) {
        // The cast holds because the factory above makes nothing but THorvane.
        std::unique_ptr<gui::TForm> form = MakeHorvaneForm(static_cast<THorvane&>(aServer));
        form->Show();
        return form;
      });
}

}  // namespace kv::horvane
