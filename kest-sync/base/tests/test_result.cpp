/*
 * Checks that a Result carries either a value or an error, that the propagation macros return the
 * first error to the caller, and that move-only values can be stored and taken out.
 */
#include <gtest/gtest.h>

#include <memory>

#include "base/result.h"

namespace kest {
namespace {

Result<int> Half(int v) {
  if (v % 2) return Err(ErrorCode::kInternal, "half: odd value " + std::to_string(v));
  return v / 2;
}

// Quarter(6) gets 3 from the first step; the second step fails on 3, and its error leaves through
// the macro.
Result<int> Quarter(int v) {
  KEST_ASSIGN(int h, Half(v));
  KEST_ASSIGN(h, Half(h));
  return h;
}

Status Check(int v) {
  KEST_TRY(Half(v));
  return Ok();
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "half: odd value 3");
  EXPECT_TRUE(Check(2).ok());
  EXPECT_EQ(Check(3).message(), "half: odd value 3");
  EXPECT_EQ(Wrap(Err(ErrorCode::kInternal, "boom"), "lease get").message, "lease get: boom");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}

}  // namespace
}  // namespace kest
