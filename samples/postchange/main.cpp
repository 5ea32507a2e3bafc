// The sample update client; see Postchange.h.
#include "samples/postchange/Postchange.h"

int main(int argc, char** argv) { return kv::postchange::PostchangeMain(argc, argv); }
