// A second module of the process, built and loaded on its own: it links the
// shared library and reaches a request of the program only through the
// bridge handle the program gives it.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "client/DatasetMan.h"
#include "client/Request.h"

using namespace kv;

#define KV_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Put(const std::string& aText, char* aOut, int aSize) {
  if (aOut && aSize > 0) std::snprintf(aOut, static_cast<size_t>(aSize), "%s", aText.c_str());
}

}  // namespace

// Whether a request of this module given aHandle runs in bridge mode.
KV_MODULE_EXPORT int kv_module_assigned(uint32_t aHandle) {
  TRequest request(nullptr);
  request.SetHandle(aHandle);
  return request.BridgeMode() && request.Connected() ? 1 : 0;
}

// The rows of aSql as "no:customer:amount,"; the row count, -1 without a
// bridge, -2 when something was raised (its text in aOut).
KV_MODULE_EXPORT int kv_module_query(uint32_t aHandle, const char* aSql, char* aOut, int aSize) {
  try {
    TRequest request(nullptr);
    request.SetHandle(aHandle);
    if (!request.BridgeMode()) return -1;
    TQueryMan q(nullptr);
    q.SetRequest(&request);
    q.SQL()->SetText(aSql);
    q.Open();
    std::string rows;
    for (q.First(); !q.Eof(); q.Next())
      rows += q.FieldByName("orderno")->AsString() + ":" + q.FieldByName("customer")->AsString() + ":" +
              q.FieldByName("amount")->AsString() + ",";
    Put(rows, aOut, aSize);
    return q.RecordCount();
  } catch (const std::exception& e) {
    Put(e.what(), aOut, aSize);
    return -2;
  }
}

// A client message with the data ["ping"]: 1 when the host answered True (its
// answer's first element in aOut), 0 when not, -2 when something was raised.
KV_MODULE_EXPORT int kv_module_message(uint32_t aHandle, const char* aCommand, char* aOut, int aSize) {
  try {
    TRequest request(nullptr);
    request.SetHandle(aHandle);
    Variant result;
    const bool ok = request.SendMsgToServer(aCommand, Variant::ArrayOf({Variant("ping")}), result);
    Put(result.IsArray() && result.ElementCount() > 0 ? result.GetElement(0).AsString() : "", aOut, aSize);
    return ok ? 1 : 0;
  } catch (const std::exception& e) {
    Put(e.what(), aOut, aSize);
    return -2;
  }
}
