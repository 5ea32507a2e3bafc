#pragma once
// What the server and client halves of a plug-in share: the component base
// and the list a plug-in answers with.
#include "core/NamedValueList.h"
#include "platform/classes/Component.h"

namespace kv {

class TKvPlugin : public TComponent {
public:
  using TComponent::TComponent;
  std::string ClassName() const override { return "TKvPlugin"; }
};

// The result items of a plug-in call.
class TpiList : public TNamedValueList {
public:
  TpiList() : TNamedValueList(false) {}
};

}  // namespace kv
