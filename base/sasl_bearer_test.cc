/*
 * Checks the bearer login helpers as pure functions: exact bytes and return values are compared,
 * with no socket or server involved. Tables of cases drive the message and secret-sending tests,
 * and each row is traced so that a failure names its input. Message building and base64 are
 * checked in sequence, the built message being the encoder's input.
 */
#include "base/sasl_bearer.h"

#include <gtest/gtest.h>

namespace {

TEST(SaslBearer, FindsMechanismsByUrlName) {
  EXPECT_EQ(BearerMechanism::XOAuth2, findBearerMechanism("xoauth2"));
  EXPECT_EQ(BearerMechanism::XOAuth2, findBearerMechanism("XOAuth2"));
  EXPECT_EQ(BearerMechanism::OAuthBearer, findBearerMechanism("OAUTHBEARER"));
  // The whole name must match, so a shortened name or a trailing space finds nothing.
  for (const char* name : {"", "plain", "xoauth", "xoauth2 ", "*"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(findBearerMechanism(name));
  }
}

TEST(SaslBearer, BuildsTheMessagesByteForByte) {
  struct Case {
    BearerMechanism mechanism;
    const char* user;
    const char* message;
    // Null skips the base64 check for that row.
    const char* base64;
  };
  // The literals are split after \x01 because a hex escape takes every hex digit that follows:
  // "\x01auth" would read the "a" as part of the escape.
  const Case cases[] = {
      {BearerMechanism::XOAuth2, "someuser@example.com",
       "user=someuser@example.com\x01"
       "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01",
       // The example of the XOAUTH2 protocol page, byte for byte.
       "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxb"
       "VRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ=="},
      {BearerMechanism::OAuthBearer, "user@example.com",
       "n,a=user@example.com,\x01"
       "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01",
       "bixhPXVzZXJAZXhhbXBsZS5jb20sAWF1dGg9QmVhcmVyIHlhMjkudkY5ZGZ0NHFtVGMy"
       "TnZiM1JsY2tCaGRIUmhkbWx6ZEdFdVkyOXRDZwEB"},
      // "," and "=" would break the GS2 header; XOAUTH2 takes them as they are.
      {BearerMechanism::OAuthBearer, "a,b=c",
       "n,a=a=2Cb=3Dc,\x01"
       "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01",
       nullptr},
      {BearerMechanism::XOAuth2, "a,b=c",
       "user=a,b=c\x01"
       "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string message = bearerInitialResponse(
        c.mechanism, c.user, "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg");
    EXPECT_EQ(c.message, message);
    if (c.base64 != nullptr) {
      EXPECT_EQ(c.base64, base64Encode(message));
    }
  }
}

TEST(SaslBearer, AnswersARefusalAsEachMechanismAsks) {
  EXPECT_EQ("", bearerErrorAnswer(BearerMechanism::XOAuth2));
  EXPECT_EQ("\x01", bearerErrorAnswer(BearerMechanism::OAuthBearer));
  EXPECT_EQ("", base64Encode(""));
  // One byte leaves two padding signs, two bytes leave one, and three fill a group exactly.
  EXPECT_EQ("AQ==", base64Encode("\x01"));
  EXPECT_EQ("YWI=", base64Encode("ab"));
  EXPECT_EQ("YWJj", base64Encode("abc"));
}

TEST(SaslBearer, SendsSecretsOnlyOverTlsOrLoopback) {
  struct Case {
    bool isTls;
    std::uint32_t address;
    bool mayBeSent;
  };
  // Only the top byte decides without TLS: 0x7f0a0b0c >> 24 is 127 and passes, 0x80000001 >> 24 is
  // 128 and fails. With TLS the address no longer matters.
  const Case cases[] = {
      {false, 0x7f000001, true},   // 127.0.0.1
      {false, 0x7f0a0b0c, true},   // 127.10.11.12
      {false, 0x80000001, false},  // 128.0.0.1
      {false, 0x0a000001, false},  // 10.0.0.1
      {false, 0, false},          {true, 0x0a000001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.mayBeSent, maySendSecret(c.isTls, c.address));
  }
}

}  // namespace
