/*
 * Tells the designer which components go on which palette page and which editors serve their
 * properties and verbs. RegisterKavlonDesignTime hands one callback to InstallPackage, and that
 * callback runs the registrations in the design namespace in a fixed order. The first fills the
 * four pages; later ones add to "KvClient" and "KvServer" by repeating the page name. The
 * functions share no state of their own: everything goes into the registry that Designer()
 * returns.
 */
#include "design/KavlonReg.h"

#include "client/ClientSockel.h"
#include "client/DatasetMan.h"
#include "client/DeltaData.h"
#include "client/FileTransfer.h"
#include "client/Request.h"
#include "client/ServerLock.h"
#include "client/VirtualDataset.h"
#include "local/ClientLocal.h"
#include "local/KavlonLocal.h"
#include "local/RequestLocal.h"
#include "design/ComponentEditors.h"
#include "design/PropertyEditors.h"
#include "platform/classes/Designer.h"
#include "server/BDEDataProvider.h"
#include "server/BusinessObjects.h"
#include "server/DatasetProvider.h"
#include "server/DeltaData.h"
#include "server/EventDataProvider.h"
#include "server/FileTransfer.h"
#include "server/LockFile.h"
#include "server/LockFileSingle.h"
#include "server/LockMem.h"
#include "server/ObjectPool.h"
#include "relay/KavlonDataProvider.h"
#include "server/Server.h"
#include "server/SessionPool.h"
#include "server/SocketEngine.h"
#include "server/TextBank.h"
#include "server/UidGen.h"
#include "server/UserGroups.h"

namespace kv {

namespace design {

void RegisterKavlonReg() {
  TDesignRegistry& d = Designer();
  // Each class appears twice, as template argument and as text. The compiler does not compare the
  // two, so a renamed class needs both changed, as well as the class names given to the editor
  // registrations below.
  d.RegisterComponents("KvClient",
                       {PaletteClass<TRequest>("TRequest"), PaletteClass<TKvVDataset>("TKvVDataset"),
                        PaletteClass<TTableMan>("TTableMan"), PaletteClass<TQueryMan>("TQueryMan"),
                        PaletteClass<TStoredprocMan>("TStoredprocMan"), PaletteClass<TKvAutoLock>("TKvAutoLock"),
                        PaletteClass<TClientSockel>("TClientSockel"), PaletteClass<TClientLocal>("TClientLocal")});
  d.RegisterComponents("KvServer",
                       {PaletteClass<TKavlon>("TKavlon"), PaletteClass<TBOManager>("TBOManager"),
                        PaletteClass<TKvSessionPool>("TKvSessionPool"), PaletteClass<TKvLockFile>("TKvLockFile"),
                        PaletteClass<TKvLockFileSingle>("TKvLockFileSingle"), PaletteClass<TKvLockMem>("TKvLockMem"),
                        PaletteClass<TUIDGen>("TUIDGen"), PaletteClass<TUidGenText>("TUidGenText"),
                        PaletteClass<TGroupMgr>("TGroupMgr"), PaletteClass<TKvObjectPool>("TKvObjectPool"),
                        PaletteClass<TKavlonSockel>("TKavlonSockel"), PaletteClass<TKavlonLocal>("TKavlonLocal")});
  d.RegisterComponents("KvDatabase", {PaletteClass<TKvBDEDataProvider>("TKvBDEDataProvider"),
                                      PaletteClass<TKavlonDataProvider>("TKavlonDataProvider"),
                                      PaletteClass<TKvEventDataProvider>("TKvEventDataProvider")});
  d.RegisterComponents("KvAddin",
                       {PaletteClass<TTextBank>("TTextBank"), PaletteClass<TKvDBContainer>("TKvDBContainer"),
                        PaletteClass<TKvDeltaServer>("TKvDeltaServer"), PaletteClass<TKVDeltaClient>("TKVDeltaClient"),
                        PaletteClass<TKVServerFileService>("TKVServerFileService"),
                        PaletteClass<TKVClientFileService>("TKVClientFileService")});

  // The editor is tied to a property by kind, class name and property name, so the loop makes one
  // registration per class: "FileName" of TKvLockFile, then "FileName" of TUIDGen.
  for (const char* cls : {"TKvLockFile", "TUIDGen"})
    d.RegisterPropertyEditor(TPropKind::String, cls, "FileName", MakePropertyEditor<TKvFileNameProperty>);
  // Bound here so that the manager's verb reaches its items in the designer.
  d.RegisterComponentEditor("TBOManager", [](TComponent* c) { return std::make_unique<TBOManagerEditor>(c); });
}

// The page name must match the one used in RegisterKavlonReg letter for letter to mean the same
// page.
void RegisterKvRequestLocal() {
  Designer().RegisterComponents("KvClient", {PaletteClass<TRequestLocal>("TRequestLocal")});
}

void RegisterKvDatasetProvider() {
  Designer().RegisterComponents("KvServer", {PaletteClass<TKvDatasetProvider>("TKvDatasetProvider")});
}

// Only the property "DefaultDatabase" of this one class is named here; another property that
// should offer the alias list needs its own registration.
void RegisterKvBDEPropEdit() {
  Designer().RegisterPropertyEditor(TPropKind::String, "TKvBDEDataProvider", "DefaultDatabase",
                                    MakePropertyEditor<TBDEDatabaseNameProperty>);
}

// Kept as an empty step, so the package callback can call it like the others.
void RegisterKvLocalSocket() {}

}  // namespace design

void RegisterKavlonDesignTime() {
  // The registration functions do not check for an earlier run themselves. Going through
  // InstallPackage is what keeps them to one run, so a new registration belongs inside this
  // callback.
  Designer().InstallPackage("Kavlon", [] {
    design::RegisterKavlonReg();
    design::RegisterKvRequestLocal();
    design::RegisterKvDatasetProvider();
    design::RegisterKvBDEPropEdit();
    design::RegisterKvLocalSocket();
  });
}

}  // namespace kv
