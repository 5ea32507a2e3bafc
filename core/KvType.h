#pragma once
// Enumerations, sets and event types that the server and client components
// publish. Published properties store them by member name in forms.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/classes/TypeInfo.h"
#include "platform/rtl/Object.h"
#include "platform/rtl/Sets.h"
#include "platform/rtl/Streams.h"

namespace kv {

enum TkvLinkType { ntMainLink, ntSubLink };
KV_DECLARE_ENUM_INFO(TkvLinkType);

enum TkvServerType { nstNonBlocking, nstThreadBlocking };
KV_DECLARE_ENUM_INFO(TkvServerType);

enum TkvThreadModel { tmSingleThread, tmThreadPooling, tmSemiPooling, tmSingleSession };
KV_DECLARE_ENUM_INFO(TkvThreadModel);

enum TkvTempFileUsuage { tfuNever, tfuOnDemand, tfuAlways };
KV_DECLARE_ENUM_INFO(TkvTempFileUsuage);

enum TRequestOption {
  doBriefcase,
  doAutoConnect,
  doBlockOnRequest,
  doCompress,
  doSilentException,
  doUnBound,
  doStreaming,
  doBlockClientMsg,
  doResetPingOnResponse,
  doThreadWait,
  doTimeoutException,
  doShowDlgOnTimeOut,
  doShowDlgOnFailRequest
};
KV_DECLARE_ENUM_INFO(TRequestOption);
using TRequestOptions = TSet<TRequestOption>;

enum TkvUnBoundEnd { ubeEOF, ubeIntSize, ubeStringSize, ubeVirtual };
KV_DECLARE_ENUM_INFO(TkvUnBoundEnd);

enum TkvUnBoundEOFOption { ubfNull, ubfCRLF, ubfCR, ubfCustom };
KV_DECLARE_ENUM_INFO(TkvUnBoundEOFOption);

enum TkvUserOption {
  nusSending,
  nusDebugMode,
  nusEnding,
  nusListOff,
  nusLoggedIn,
  nusDisconnectInList,
  nusNeedStop,
  nusSharedSession,
  nusUseDB,
  nusTransaction,
  nusUserConnectDB,
  nusDelList
};
KV_DECLARE_ENUM_INFO(TkvUserOption);
using TkvUserOptions = TSet<TkvUserOption>;

enum TKvServerOption {
  soDebugMode,
  soStreaming,
  soSyncLogin,
  soSupportFile,
  soNoUserList,
  soDaemonTimeout,
  soAllowShakeHand,
  soExtendedMsg
};
KV_DECLARE_ENUM_INFO(TKvServerOption);
using TKvServerOptions = TSet<TKvServerOption>;

enum TKvSweepOption { swoConnect, swoDisconnect, swoNone, swoCustom };
KV_DECLARE_ENUM_INFO(TKvSweepOption);

// zlib level of compressed message bodies: 1, zlib's default, 9.
enum TCompressionLevel { zFastest, zDefault, zMax };
KV_DECLARE_ENUM_INFO(TCompressionLevel);

// Per-user events of the server component.
using TKvServerEvent = std::function<void(TObject* Sender, TObject* aUser)>;
// Progress of a transfer: bytes done so far of the total.
using TKvOnProgress = std::function<void(uint32_t aCur, uint32_t aTotal)>;
// Encodes (send) or decodes (receive) a message body; the handler may replace
// the stream and says whether the body is now encrypted.
using TOnListSTream = std::function<void(std::unique_ptr<TMemoryStream>& aStream, bool IsCompress, bool& IsCrypt)>;

}  // namespace kv
