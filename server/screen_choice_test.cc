#include "server/screen_choice.h"

#include <gtest/gtest.h>

namespace sonacap {
namespace {

// A kept choice that is not one (a file cut short, edited, of another version) is no choice:
// the picker is shown.
TEST(ScreenChoice, OnlyAWholeChoiceIsRead) {
  const ScreenChoice choice{.token = "a1b2", .sourceType = 1, .width = 1280, .height = 720};
  const std::optional<ScreenChoice> read = parseScreenChoice(formatScreenChoice(choice));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->token, "a1b2");
  EXPECT_TRUE(sameSource(*read, choice));
  for (const char* text : {"", "{", "[]", R"({"restore_token":"","source_type":1,"size":[1,2]})",
                           R"({"restore_token":"t","source_type":-1,"size":[1,2]})",
                           R"({"restore_token":"t","source_type":1,"size":[1]})",
                           R"({"restore_token":"t","size":[1,2]})"}) {
    EXPECT_FALSE(parseScreenChoice(text)) << text;
  }
  EXPECT_FALSE(sameSource(choice, {.sourceType = 2, .width = 1280, .height = 720}));
  EXPECT_FALSE(sameSource(choice, {.sourceType = 1, .width = 1920, .height = 1080}));
}

}  // namespace
}  // namespace sonacap
