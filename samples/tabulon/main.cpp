// The sample database server; see Tabulon.h.
#include "samples/tabulon/Tabulon.h"
#ifdef KAVLON_WINDOW
#include "samples/common/window/SampleWindow.h"
#include "samples/tabulon/window/TabulonWindow.h"
#endif

int main(int argc, char** argv) {
#ifdef KAVLON_WINDOW
  // Known just to builds with KAVLON_WINDOW; TabulonWindowMain expects argv with the option
  // already taken out.
  if (kv::samples::TakeWindowOption(argc, argv)) return kv::tabulon::TabulonWindowMain(argc, argv);
#endif
  return kv::tabulon::TabulonMain(argc, argv);
}
