/*
 * Checks the message box helpers against scripted dialogs, which hand out the prepared answers in
 * order and record what each box showed.
 */
#include "core/MessageBoxes.h"

#include <gtest/gtest.h>

#include "platform/app/Application.h"
#include "platform/app/Dialogs.h"
#include "tests/support/ScriptedDialogs.h"

using namespace kv;

TEST(MessageBoxes, KindsAndAnswers) {
  // One answer per call, in call order: two for the plain boxes, yes and no for Question, then
  // three for Confirmation, which returns the button itself because cancel must differ from no.
  kvtest::ScriptedDialogs dialogs({IDOK, IDOK, IDYES, IDNO, IDYES, IDNO, IDCANCEL});
  Information("info", "Ignored caption");
  MsgError("error", "Ignored");
  EXPECT_TRUE(Question("sure?", "x"));
  EXPECT_FALSE(Question("sure?", "x"));
  EXPECT_EQ(Confirmation("save?"), IDYES);
  EXPECT_EQ(Confirmation("save?"), IDNO);
  EXPECT_EQ(Confirmation("save?"), IDCANCEL);

  auto shown = dialogs.Shown();
  // Stops the test on a wrong count, since the loop indexes flags by the same number.
  ASSERT_EQ(shown.size(), 7u);
  const uint32_t flags[] = {MB_OK | MB_ICONINFORMATION,       MB_OK | MB_ICONERROR,
                            MB_YESNO | MB_ICONQUESTION,       MB_YESNO | MB_ICONQUESTION,
                            MB_YESNOCANCEL | MB_ICONQUESTION, MB_YESNOCANCEL | MB_ICONQUESTION,
                            MB_YESNOCANCEL | MB_ICONQUESTION};
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].flags, flags[i]) << i;
    // Only the message shows; the caption argument does not reach the box.
    EXPECT_EQ(shown[i].caption, Application().Title()) << i;
  }
  EXPECT_EQ(shown[0].text, "info");
  EXPECT_EQ(shown[1].text, "error");
  EXPECT_EQ(shown[4].text, "save?");
}
