/*
 * Checks the error catalogue: each predefined error's text, that identity and not text decides
 * both == and Is(), that a wrapped error prints its cause inside its own message yet still matches
 * that cause, and that a default-built Error tests false, reports ok, and prints as nothing.
 */
#include "agentkit/errors.h"

#include <gtest/gtest.h>

namespace agentkit {
namespace {

TEST(ErrorTest, CatalogueTextsAndIdentity) {
  EXPECT_EQ(ErrMissingId.Message(), "missing agent id");
  EXPECT_EQ(ErrConfigEmpty.Message(), "empty configuration");
  EXPECT_EQ(ErrTimedOut.Message(), "took too long");
  EXPECT_EQ(ErrInvalidAddress.Message(), "invalid endpoint address");
  EXPECT_EQ(ErrAppendingCertificate.Message(), "impossible to append the provided certificate");
  // Same text, different identity.
  Error lookalike = Error::New("not found");
  // Error::New makes a new identity, so an error with the same text as ErrNotFound still compares
  // unequal to it.
  EXPECT_FALSE(lookalike == ErrNotFound);
  EXPECT_FALSE(lookalike.Is(ErrNotFound));
  EXPECT_TRUE(ErrNotFound == ErrNotFound);
}

TEST(ErrorTest, WrapKeepsCauseReachable) {
  // ErrNotFound is both the wrapped cause and a format argument, so its text fills the second
  // placeholder and the message becomes "device 7: not found".
  Error wrapped = WrapErrorf(ErrNotFound, "device {}: {}", 7, ErrNotFound);
  EXPECT_EQ(wrapped.Message(), "device 7: not found");
  EXPECT_TRUE(wrapped.Is(ErrNotFound));
  EXPECT_TRUE(wrapped.Cause() == ErrNotFound);
  EXPECT_FALSE(wrapped.Is(ErrConfigEmpty));
}

TEST(ErrorTest, NoErrorIsFalseAndPrintsEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_EQ(fmt::format("[{}]", none), "[]");
  EXPECT_EQ(fmt::format("{}", ErrMissingCA), "missing CA certificate");
}

}  // namespace
}  // namespace agentkit
