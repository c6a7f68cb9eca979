/*
 * Checks that a Status keeps its code, message and optional number through copies, and that a
 * Result holds either a value or the failure that explains its absence.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

TEST(Status, OkCarriesNothingAndAnErrorKeepsItsCodeAndMessageThroughCopies) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), Status::Code::kOk);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.ToString(), "ok");

  Status failed = Status::Unavailable("the store did not answer");
  Status copy = failed;
  // Moved only after the copy was taken, so the loop can hold both to the same expectations
  // without reading `failed` again.
  Status moved = std::move(failed);
  for (const Status* s : {&copy, &moved}) {
    EXPECT_FALSE(s->ok());
    EXPECT_TRUE(s->IsUnavailable());
    EXPECT_EQ(s->message(), "the store did not answer");
    EXPECT_EQ(s->ToString(), "unavailable: the store did not answer");
  }
  EXPECT_EQ(copy.number(), 0);

  // A number of the failing part's own rides along through copies.
  Status numbered = Status::Unavailable("the network did not answer").WithNumber(6109);
  Status numbered_copy = numbered;
  EXPECT_EQ(numbered_copy.number(), 6109);
  EXPECT_TRUE(numbered_copy.IsUnavailable());
  // The number is appended in parentheses; the text checked above, with number 0, has no such
  // suffix.
  EXPECT_EQ(numbered_copy.ToString(), "unavailable: the network did not answer (6109)");
  // Success takes no number: an ok Status drops the one it is given.
  EXPECT_EQ(Status::Ok().WithNumber(6109).number(), 0);
  copy = Status::Ok();
  EXPECT_TRUE(copy.ok());
  // Overwriting `copy` with ok must not reach `moved`, though both came from the same failure.
  EXPECT_FALSE(moved.ok());
}

TEST(Result, HoldsAValueOrTheStatusWhyNot) {
  Result<std::string> value = std::string("row");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "row");
  EXPECT_TRUE(value.status().ok());

  Result<std::string> missing = Status::NotFound("no such user");
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().IsNotFound());

  // An ok status is no value: it reads as a failure, never as an empty value.
  Result<int> confused = Status::Ok();
  EXPECT_FALSE(confused.ok());
  EXPECT_FALSE(confused.status().ok());
}

}  // namespace
}  // namespace tarn
