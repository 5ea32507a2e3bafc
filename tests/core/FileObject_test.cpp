/*
 * Checks that a file stream removes its file on destruction only when its delete flag is set, and
 * that open modes are enforced.
 */
#include "core/FileObject.h"

#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"
#include "tests/support/TestSupport.h"

using namespace kv;

TEST(FileObject, DeletesItsFileOnlyWhenAsked) {
  kvtest::TempDir dir;
  const std::string kept = dir.File("kept.bin"), temp = dir.File("temp.bin");
  {
    TFileObject f(kept, fmCreate);
    EXPECT_EQ(f.FileName(), kept);
    EXPECT_FALSE(f.DeleteOnFree());
    f.WriteBuffer("abc", 3);
  }
  ASSERT_TRUE(FileExists(kept));
  {
    // Reopening works because the first object's scope has ended and its handle is closed.
    TFileObject f(kept, fmOpenRead | fmShareDenyNone);
    char buf[3];
    f.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);
  }
  {
    TFileObject f(temp, fmCreate);
    f.WriteBuffer("xyz", 3);
    // The flag can be set late, after writing; it acts only on destruction, so the file still
    // exists on the next line.
    f.SetDeleteOnFree(true);
    EXPECT_TRUE(FileExists(temp));
  }
  EXPECT_FALSE(FileExists(temp));
  EXPECT_TRUE(FileExists(kept));
  EXPECT_THROW(TFileObject(dir.File("missing"), fmOpenReadWrite), EFOpenError);
}
