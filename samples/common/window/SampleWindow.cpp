/*
 * Runs the ordinary server main inside a Qt application. The server factory is wrapped so that the
 * form is built from the new server before that server is handed back.
 */
#include "samples/common/window/SampleWindow.h"

#include <cstring>

#include "platform/gui/Controls.h"
#include "platform/gui/GuiApplication.h"

namespace kv::samples {

bool TakeWindowOption(int& argc, char** argv) {
  bool found = false;
  // argv[0] stays and the other arguments move down: "x --window --port 1" becomes "x --port 1"
  // with argc 3.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window") == 0) found = true;
    else argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  argc = kept;
  return found;
}

int SampleWindowMain(const std::string& aProgram, const std::string& aTitle, const std::string& aDefaultUsers, int argc,
                     char** argv,
                     const std::function<std::unique_ptr<TSampleServer>(const TServerOptions&, TLogEvent)>& aMake,
                     const TMakeServerForm& aMakeForm) {
  gui::TGuiApplication app(argc, argv);
  std::unique_ptr<gui::TForm> form;
  const int code = SampleServerMain(aProgram, aTitle, aDefaultUsers, argc, argv,
                                    [&](const TServerOptions& aOptions, TLogEvent aLog) {
                                      std::unique_ptr<TSampleServer> server = aMake(aOptions, std::move(aLog));
                                      form = aMakeForm(*server);
                                      return server;
                                    });
  // The form goes while app still exists, as Qt widgets must not outlive the application object.
  form.reset();
  return code;
}

}  // namespace kv::samples
