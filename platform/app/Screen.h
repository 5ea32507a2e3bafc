#pragma once
// The screen of the platform reduced to what the library uses: the mouse
// cursor, kept as a value that any thread may read or set.
#include <atomic>

namespace kv {

inline constexpr int crDefault = 0;
inline constexpr int crArrow = -2;
inline constexpr int crHourGlass = -11;
inline constexpr int crSQLWait = -17;

class TScreen {
public:
  int Cursor() const { return cursor_.load(); }
  void SetCursor(int cursor) { cursor_.store(cursor); }

private:
  std::atomic<int> cursor_{crDefault};
};

// The process-wide screen.
TScreen& Screen();

// Sets a cursor for a scope and puts the previous one back.
class TCursorSaver {
public:
  explicit TCursorSaver(int cursor) : saved_(Screen().Cursor()) { Screen().SetCursor(cursor); }
  ~TCursorSaver() { Screen().SetCursor(saved_); }
  TCursorSaver(const TCursorSaver&) = delete;
  TCursorSaver& operator=(const TCursorSaver&) = delete;

private:
  int saved_;
};

}  // namespace kv
