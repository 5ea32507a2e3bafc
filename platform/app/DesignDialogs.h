#pragma once
// The dialogs of the design-time editors: choosing a file, choosing a
// directory, editing a collection. Like message boxes, each goes through one
// replaceable handler; without a desktop the default handler writes
// "caption: what was asked" to standard error and answers that nothing was
// chosen, so a designer run by tests or scripts never blocks.
#include <functional>
#include <string>

namespace kv {

class TComponent;
class TCollection;

struct TOpenFileOptions {
  std::string Title;
  std::string InitialDir;
  std::string Filter = "*.*";
  bool FileMustExist = true;
};

// True with the chosen name in FileName (which holds the current value on
// entry); false when nothing was chosen (FileName is then left alone).
using TOpenFileDialogHandler = std::function<bool(const TOpenFileOptions& Options, std::string& FileName)>;
// The same for a directory.
using TSelectDirectoryHandler = std::function<bool(const std::string& Caption, std::string& Directory)>;
// Edits the collection that the property PropertyName of Component holds.
using TCollectionEditorHandler =
    std::function<void(TComponent* Component, TCollection* Collection, const std::string& PropertyName)>;

// Ask through the current handler, on the calling thread.
bool OpenFileDialog(const TOpenFileOptions& Options, std::string& FileName);
bool SelectDirectory(const std::string& Caption, std::string& Directory);
void ShowCollectionEditor(TComponent* Component, TCollection* Collection, const std::string& PropertyName);

// Install a handler and return the previous one. An empty handler restores
// the headless default.
TOpenFileDialogHandler SetOpenFileDialogHandler(TOpenFileDialogHandler handler);
TSelectDirectoryHandler SetSelectDirectoryHandler(TSelectDirectoryHandler handler);
TCollectionEditorHandler SetCollectionEditorHandler(TCollectionEditorHandler handler);

}  // namespace kv
