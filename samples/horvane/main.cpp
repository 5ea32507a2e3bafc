// The sample file server; see Horvane.h.
#include "samples/horvane/Horvane.h"

int main(int argc, char** argv) { return kv::horvane::HorvaneMain(argc, argv); }
