#pragma once
// The library's exception, its base component, the base of the components
// that carry stream hooks, and the base of property groups.
#include <cstdint>
#include <string>

#include "core/KvType.h"
#include "platform/classes/Component.h"
#include "platform/classes/Persistent.h"
#include "platform/rtl/Exceptions.h"

namespace kv {

// Raised by the library with its own English texts ("Kavlon: ...").
KV_DECLARE_EXCEPTION(KvException, Exception);

// Every component of the library descends from it. Its published
// AAbout_Kavlon shows the version and cannot be changed.
class TKVBase : public TComponent {
public:
  explicit TKVBase(TComponent* AOwner);

  static std::string GetVersion() { return "Kavlon v3.2"; }
  const std::string& AAbout_Kavlon() const { return about_; }
  // Ignores the value: the property only shows the version.
  void SetAbout(const std::string& /*S*/) {}

private:
  std::string about_;
};

// Components whose message lists encode and decode bodies through hooks:
// every list they create or take from the pool gets copies of both.
class TKVStreamBase : public TKVBase {
public:
  using TKVBase::TKVBase;

  TOnListSTream OnSendStream;     // encodes every outgoing body
  TOnListSTream OnReceiveStream;  // decodes every incoming body marked encrypted
};

// Result codes of QueryInterface.
inline constexpr int32_t S_OK = 0;
inline constexpr int32_t E_NOINTERFACE = static_cast<int32_t>(0x80004002u);
// The basic interface that every interfaced object answers.
inline constexpr const char* IID_IInterface = "{00000000-0000-0000-C000-000000000046}";

// Base of the property groups of servers, providers and clients. It answers
// interface queries without reference counting: its owner frees it.
class TKvServerProp : public TPersistent {
public:
  explicit TKvServerProp(TPersistent* AOwner) : owner_(AOwner) {}

  TPersistent* Owner() const { return owner_; }
  TPersistent* GetOwner() const override { return owner_; }
  // Only the inherited assign: a group without its own Assign refuses every
  // source with the assign error.
  void Assign(TPersistent* Source) override { TPersistent::Assign(Source); }

  // S_OK and the interface pointer in *obj for an interface the class
  // implements (see GetInterface); E_NOINTERFACE and nullptr otherwise.
  int32_t QueryInterface(const std::string& iid, void** obj);
  // No reference counting: both return -1 and never free the group.
  int32_t _AddRef() { return -1; }
  int32_t _Release() { return -1; }

protected:
  // The interface table: a descendant that implements an interface answers
  // its IID here and passes every other IID to the inherited version.
  virtual void* GetInterface(const std::string& iid);

private:
  TPersistent* owner_;
};

}  // namespace kv
