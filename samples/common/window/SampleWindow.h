#pragma once
// The window of a sample server (its --window option): Qt on the main loop,
// the server's form shown while the server runs. The log stays on standard
// output; closing the window ends the program like SIGINT or SIGTERM.
#include <functional>
#include <memory>
#include <string>

#include "samples/common/SampleServer.h"

namespace kv::gui {
class TForm;
}

namespace kv::samples {

// Whether "--window" is among the options; it is taken out of them.
bool TakeWindowOption(int& argc, char** argv);

// Makes the form of a server that is made and not yet open.
using TMakeServerForm = std::function<std::unique_ptr<gui::TForm>(TSampleServer& aServer)>;

// SampleServerMain with a window: aMakeForm's form is made (and shown) after
// the server, before it opens, and lives until the server is closed.
int SampleWindowMain(const std::string& aProgram, const std::string& aTitle, const std::string& aDefaultUsers, int argc,
                     char** argv,
                     const std::function<std::unique_ptr<TSampleServer>(const TServerOptions&, TLogEvent)>& aMake,
                     const TMakeServerForm& aMakeForm);

}  // namespace kv::samples
