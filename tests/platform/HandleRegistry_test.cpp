#include "platform/rtl/HandleRegistry.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/rtl/Object.h"

using namespace kv;

namespace {
struct TValueObject : TObject {
  int Value = 0;
};
}  // namespace

TEST(HandleRegistry, HandlesNameLiveObjectsOnly) {
  auto a = std::make_unique<TValueObject>();
  uint32_t h = HandleOf(a.get());
  ASSERT_NE(h, 0u);
  EXPECT_EQ(HandleOf(a.get()), h);
  EXPECT_EQ(PointerOf(h), a.get());
  EXPECT_EQ(PointerOf(0), nullptr);
  EXPECT_EQ(HandleOf(static_cast<TObject*>(nullptr)), 0u);

  // Copying values in or out leaves the handle with the object it names.
  TValueObject plain;
  plain.Value = 5;
  *a = plain;
  TValueObject copy(*a);
  EXPECT_EQ(a->Value, 5);
  a.reset();
  EXPECT_EQ(PointerOf(h), nullptr);
}
