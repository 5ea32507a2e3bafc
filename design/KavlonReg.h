#pragma once
// The library's design-time package. A designer calls
// RegisterKavlonDesignTime once it is loaded; it runs the registration of
// every unit that has one, once per process. Nothing calls it in a program
// built with the library.
namespace kv {

void RegisterKavlonDesignTime();

// The units' own registrations (RegisterKavlonDesignTime runs them all).
namespace design {
void RegisterKavlonReg();          // the four pages and the file-name editors
void RegisterKvRequestLocal();     // TRequestLocal on "KvClient"
void RegisterKvDatasetProvider();  // TKvDatasetProvider on "KvServer"
void RegisterKvBDEPropEdit();      // the alias editor of "DefaultDatabase"
void RegisterKvLocalSocket();      // nothing: the local sockets stay off the palette
}  // namespace design

}  // namespace kv
