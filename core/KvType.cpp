/*
 * Defines the type information that KvType.h declares for its enumerations, one definition for
 * each. Forms store these values by member name, so renaming a member breaks the forms that hold
 * the old name.
 */
#include "core/KvType.h"

namespace kv {

// Each list repeats the header's members in the same order, here ntMainLink (0) before ntSubLink
// (1), so a member added there needs adding here at the same place.
KV_DEFINE_ENUM_INFO(TkvLinkType, ntMainLink, ntSubLink)
KV_DEFINE_ENUM_INFO(TkvServerType, nstNonBlocking, nstThreadBlocking)
KV_DEFINE_ENUM_INFO(TkvThreadModel, tmSingleThread, tmThreadPooling, tmSemiPooling, tmSingleSession)
KV_DEFINE_ENUM_INFO(TkvTempFileUsuage, tfuNever, tfuOnDemand, tfuAlways)
KV_DEFINE_ENUM_INFO(TRequestOption, doBriefcase, doAutoConnect, doBlockOnRequest, doCompress, doSilentException,
                    doUnBound, doStreaming, doBlockClientMsg, doResetPingOnResponse, doThreadWait, doTimeoutException,
                    doShowDlgOnTimeOut, doShowDlgOnFailRequest)
KV_DEFINE_ENUM_INFO(TkvUnBoundEnd, ubeEOF, ubeIntSize, ubeStringSize, ubeVirtual)
KV_DEFINE_ENUM_INFO(TkvUnBoundEOFOption, ubfNull, ubfCRLF, ubfCR, ubfCustom)
KV_DEFINE_ENUM_INFO(TkvUserOption, nusSending, nusDebugMode, nusEnding, nusListOff, nusLoggedIn, nusDisconnectInList,
                    nusNeedStop, nusSharedSession, nusUseDB, nusTransaction, nusUserConnectDB, nusDelList)
KV_DEFINE_ENUM_INFO(TKvServerOption, soDebugMode, soStreaming, soSyncLogin, soSupportFile, soNoUserList,
                    soDaemonTimeout, soAllowShakeHand, soExtendedMsg)
KV_DEFINE_ENUM_INFO(TKvSweepOption, swoConnect, swoDisconnect, swoNone, swoCustom)
KV_DEFINE_ENUM_INFO(TCompressionLevel, zFastest, zDefault, zMax)

}  // namespace kv
