/*
 * Checks how message boxes are answered without a window, by the default handler, by a replacement
 * and by a scoped script of answers, and that a cursor change is undone at the end of its scope.
 * The handler, the default answer and the cursor outlive a single call, so each test has to put
 * back what it changes or later tests would see it.
 */
#include "platform/app/Dialogs.h"

#include <gtest/gtest.h>

#include "platform/app/Application.h"
#include "platform/app/Screen.h"
#include "tests/support/ScriptedDialogs.h"

using namespace kv;

TEST(Dialogs, DefaultHandlerWritesToStandardErrorAndAnswersTheFirstButton) {
  struct Case {
    uint32_t flags;
    int answer;
  };
  // With no answer configured, the button group alone decides: MB_YESNO gives IDYES with or
  // without an icon flag.
  const Case cases[] = {
      {MB_OK, IDOK},           {MB_OKCANCEL | MB_ICONQUESTION, IDOK}, {MB_ABORTRETRYIGNORE | MB_ICONERROR, IDABORT},
      {MB_YESNOCANCEL, IDYES}, {MB_YESNO | MB_ICONWARNING, IDYES},    {MB_RETRYCANCEL, IDRETRY},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    int answer = MessageBox("Disk full", "Kavlon", c.flags);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kavlon: Disk full\n");
    EXPECT_EQ(answer, c.answer) << "flags " << c.flags;
  }

  SetDefaultMessageBoxAnswer(IDNO);
  testing::internal::CaptureStderr();
  EXPECT_EQ(MessageBox("Quit?", "", MB_YESNO), IDNO);
  // An empty caption drops the colon prefix as well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quit?\n");
  // Zero returns to first-button answers; leaving IDNO set would reach later tests.
  SetDefaultMessageBoxAnswer(0);
  EXPECT_EQ(DefaultMessageBoxAnswer(), 0);
}

TEST(Dialogs, ScriptedDialogsAnswerInOrderRecordAndRestore) {
  kvtest::ScriptedDialogs outer({IDCANCEL});
  {
    kvtest::ScriptedDialogs dialogs({IDNO, IDIGNORE});
    EXPECT_EQ(MessageBox("Save changes?", "Editor", MB_YESNOCANCEL | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(MessageBox("Read failed", "Editor", MB_ABORTRETRYIGNORE), IDIGNORE);
    // The script held two answers, so this third call falls back to the first button, yet it is
    // still recorded.
    EXPECT_EQ(MessageBox("Out of answers", "Editor", MB_RETRYCANCEL), IDRETRY);
    // ShowMessage takes no caption; the application title set here is what the record shows.
    Application().SetTitle("Kavlon");
    ShowMessage("Done");

    auto shown = dialogs.Shown();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].text, "Save changes?");
    EXPECT_EQ(shown[0].caption, "Editor");
    EXPECT_EQ(shown[0].flags, MB_YESNOCANCEL | MB_ICONQUESTION);
    EXPECT_EQ(shown[3].text, "Done");
    EXPECT_EQ(shown[3].caption, "Kavlon");
    EXPECT_EQ(shown[3].flags, MB_OK);
    EXPECT_EQ(dialogs.Unused(), 0u);
    EXPECT_EQ(outer.Count(), 0u);
  }
  // The outer handler is back.
  EXPECT_EQ(MessageBox("Again", "", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(outer.Count(), 1u);
}

TEST(Dialogs, SetMessageBoxHandlerReturnsThePreviousOne) {
  auto previous = SetMessageBoxHandler([](const std::string&, const std::string&, uint32_t) { return IDRETRY; });
  EXPECT_EQ(MessageBox("x", "y", MB_OK), IDRETRY);
  // Putting the old handler back also hands out the lambda, which can then be called directly.
  auto mine = SetMessageBoxHandler(previous);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine("a", "b", 0), IDRETRY);
}

TEST(Screen, CursorIsAStoredValue) {
  EXPECT_EQ(Screen().Cursor(), crDefault);
  {
    TCursorSaver busy(crHourGlass);
    EXPECT_EQ(Screen().Cursor(), crHourGlass);
    // The saver restores what it found at construction, crDefault, whatever was set in the
    // meantime.
    Screen().SetCursor(crSQLWait);
    EXPECT_EQ(Screen().Cursor(), crSQLWait);
  }
  EXPECT_EQ(Screen().Cursor(), crDefault);
}
