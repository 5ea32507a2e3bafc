#pragma once
// The root of the class tree: a polymorphic base with a class name, so that
// lists of objects, owners and notifications can hold any of our classes.
#include <functional>
#include <string>

namespace kv {

class TObject {
public:
  TObject() = default;
  // A handle belongs to one object at one address: copies do not take it over,
  // and an object keeps its own when another is assigned to it.
  TObject(const TObject&) {}
  TObject& operator=(const TObject&) { return *this; }
  virtual ~TObject();

  // The class name as the platform reported it ("TMemoryStream"); descendants
  // that appear in messages or text forms override it.
  virtual std::string ClassName() const;

  // Set once this object was handed out as a 32-bit handle, so that its
  // destruction withdraws the handle (see HandleRegistry.h).
  bool HandleRegistered = false;
};

// The platform's plain event: a handler that receives only the sender.
using TNotifyEvent = std::function<void(TObject* Sender)>;

}  // namespace kv
