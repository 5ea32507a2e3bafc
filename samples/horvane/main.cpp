// The sample file server; see Horvane.h.
#include "samples/horvane/Horvane.h"
#ifdef KAVLON_WINDOW
#include "samples/common/window/SampleWindow.h"
#include "samples/horvane/window/HorvaneWindow.h"
#endif

int main(int argc, char** argv) {
#ifdef KAVLON_WINDOW
  // This option exists only in builds with KAVLON_WINDOW, and is removed before the remaining
  // arguments are handed on.
  if (kv::samples::TakeWindowOption(argc, argv)) return kv::horvane::HorvaneWindowMain(argc, argv);
#endif
  return kv::horvane::HorvaneMain(argc, argv);
}
