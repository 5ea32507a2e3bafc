#pragma once
// Text forms: a component tree and its published properties as text.
//
//   object Server1: TKavlon
//     Port = 8899
//     Options = [soSyncLogin, soDebugMode]
//     Caption = 'It''s'#13#10'ok'
//     Lines.Strings = (
//       'a'
//       'b')
//     ConnectProp.Port = 9000
//     Items = <
//       item
//         Name = 'x'
//       end>
//     Link = Other1
//     object Other1: TChild
//       Tag = 3
//     end
//   end
//
// Every component of the form belongs to the root. References between
// components are set once the whole form is read; then Loaded() runs on
// every component read, the root last. Errors are EReadError (syntax, an
// unknown property "Property %s does not exist", a value that does not fit
// "Invalid property value", an unresolved reference) or EClassNotFound
// ("Class %s not found"); their text ends with " (line N)". A failed read
// frees the components it created.
#include <memory>
#include <string>
#include <string_view>

#include "platform/classes/Component.h"

namespace kv {

// Reads a form into an existing root: sets its name from the header and its
// properties, and creates the nested objects owned by it. A nested object
// whose name the root already owns, with the same class, is filled in place.
void LoadForm(TComponent* Root, std::string_view Text);
// Creates the root from the class named in the header, then reads the form.
std::unique_ptr<TComponent> ReadForm(std::string_view Text);
// Writes Root, its stored non-default properties and the components it owns.
std::string SaveForm(TComponent* Root);

// A string in form notation: quoted, '' for a quote, #nn for bytes below 32.
std::string FormQuotedString(std::string_view s);

}  // namespace kv
