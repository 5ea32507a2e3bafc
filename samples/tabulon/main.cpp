// The sample database server; see Tabulon.h.
#include "samples/tabulon/Tabulon.h"

int main(int argc, char** argv) { return kv::tabulon::TabulonMain(argc, argv); }
