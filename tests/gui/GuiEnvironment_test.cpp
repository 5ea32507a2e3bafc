// Registers the window tests' Qt application (see GuiTestSupport.h).
#include "tests/gui/GuiTestSupport.h"

namespace {
[[maybe_unused]] ::testing::Environment* const guiEnvironment =
    ::testing::AddGlobalTestEnvironment(new kvtest::GuiEnvironment());
}  // namespace
