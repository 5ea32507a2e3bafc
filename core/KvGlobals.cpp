/*
 * Gives the process-wide settings their storage and defaults; OnCreateKvThread starts empty and
 * must be tested before it is called.
 */
#include "core/KvGlobals.h"

namespace kv {

uint32_t PacketHeaderID = 0x00FF9ED6;
bool EnableEOFCheck = false;
TCompressionLevel CompressionLevel = zFastest;
int32_t MinCompressSize = 20480;
bool ReuseSingleThread = true;
int32_t MaxSingleThreadBuffer = 32;
uint32_t SingleThreadIdleTimeout = 1000;
bool KeepWideStringFieldSize = true;
bool BCDAsCurrency = true;
std::function<void(TObject* thread)> OnCreateKvThread;

}  // namespace kv
