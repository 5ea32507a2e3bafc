/*
 * Creates the one shared TScreen on first use, thread-safely.
 */
#include "platform/app/Screen.h"

namespace kv {

TScreen& Screen() {
  static TScreen screen;
  return screen;
}

}  // namespace kv
