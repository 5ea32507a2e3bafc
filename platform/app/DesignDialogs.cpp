/*
 * Routes three design-time questions through slots, each holding a handler behind its own mutex.
 * An asking function copies the handler out of its slot, runs the copy and passes its answer
 * through; an empty slot leads to one line on stderr and, where an answer is due, false. The
 * setters swap a slot's content and may be called while an earlier handler is still running.
 */
#include "platform/app/DesignDialogs.h"

#include <cstdio>
#include <mutex>

namespace kv {

namespace {

// One replaceable handler; it is called outside the lock, since a dialog may
// take its time.
template <class F>
class THandlerSlot {
public:
  // Returns a copy, so a Set on another thread cannot destroy the function while it runs.
  F Get() {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  F Set(F handler) {
    std::lock_guard lock(mutex_);
    F previous = std::move(handler_);
    handler_ = std::move(handler);
    return previous;
  }

private:
  std::mutex mutex_;
  F handler_;
};

THandlerSlot<TOpenFileDialogHandler> openFileSlot;
THandlerSlot<TSelectDirectoryHandler> directorySlot;
THandlerSlot<TCollectionEditorHandler> collectionSlot;

void Headless(const std::string& caption, const std::string& what) {
  std::string line = caption.empty() ? what : caption + ": " + what;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool OpenFileDialog(const TOpenFileOptions& Options, std::string& FileName) {
  if (auto handler = openFileSlot.Get()) return handler(Options, FileName);
  // Title "Load", Filter "*.*" and InitialDir "/tmp" print "Load: open *.* in /tmp".
  Headless(Options.Title, "open " + Options.Filter + " in " + Options.InitialDir);
  return false;
}

bool SelectDirectory(const std::string& Caption, std::string& Directory) {
  if (auto handler = directorySlot.Get()) return handler(Caption, Directory);
  Headless(Caption, "select a directory");
  return false;
}

void ShowCollectionEditor(TComponent* Component, TCollection* Collection, const std::string& PropertyName) {
  if (auto handler = collectionSlot.Get()) return handler(Component, Collection, PropertyName);
  Headless("Collection editor", PropertyName);
}

TOpenFileDialogHandler SetOpenFileDialogHandler(TOpenFileDialogHandler handler) {
  return openFileSlot.Set(std::move(handler));
}
TSelectDirectoryHandler SetSelectDirectoryHandler(TSelectDirectoryHandler handler) {
  return directorySlot.Set(std::move(handler));
}
TCollectionEditorHandler SetCollectionEditorHandler(TCollectionEditorHandler handler) {
  return collectionSlot.Set(std::move(handler));
}

}  // namespace kv
