/*
 * Gives objects their run-time class name and withdraws a registered handle when its object is
 * destroyed, before the address can be reused.
 */
#include "platform/rtl/Object.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/HandleRegistry.h"

namespace kv {

TObject::~TObject() {
  if (HandleRegistered) ForgetHandle(this);
}

std::string TObject::ClassName() const {
  // Our classes carry their platform names; strip the namespace.
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free; "kv::TMemIniFile" then becomes
  // "TMemIniFile".
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(*this).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string s = status == 0 && name ? name.get() : typeid(*this).name();
  auto pos = s.rfind("::");
  return pos == std::string::npos ? s : s.substr(pos + 2);
}

void Abort() { throw EAbort("Operation aborted"); }

}  // namespace kv
