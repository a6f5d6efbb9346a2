#pragma once
// Logins with an OAuth 2.0 bearer token (RFC 6750) over SASL, for POP3
// AUTH (RFC 5034) and SMTP AUTH (RFC 4954): the mechanisms XOAUTH2 (the
// form large providers took first) and OAUTHBEARER (RFC 7628). Only the
// client's messages live here; each protocol sends them its own way.
//
// The token is a secret like a password: nothing here logs it, and a
// caller never shows what it sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class LineSocket;

enum class BearerMechanism {
  XOAuth2,      // "user=U ^A auth=Bearer T ^A ^A"
  OAuthBearer,  // RFC 7628: "n,a=U, ^A auth=Bearer T ^A ^A"
};

// The mechanism a URL's ";auth=" names ("xoauth2", "oauthbearer", ASCII
// case ignored); nullopt for any other name.
std::optional<BearerMechanism> findBearerMechanism(std::string_view name);

// The mechanism's SASL name: "XOAUTH2" or "OAUTHBEARER".
const char* bearerMechanismName(BearerMechanism mechanism);

// The client's first message, before base64. OAUTHBEARER names the user as
// the authorization identity ("," and "=" written "=2C" and "=3D", RFC
// 5801) and leaves out the optional host and port.
std::string bearerInitialResponse(BearerMechanism mechanism,
                                  std::string_view user,
                                  std::string_view token);

// What the client answers, before base64, to the challenge by which a
// server refuses the token (a JSON error text): XOAUTH2 an empty response,
// OAUTHBEARER a single ^A (RFC 7628 section 3.2.3). The server then ends
// the exchange with its failure reply.
std::string bearerErrorAnswer(BearerMechanism mechanism);

// bytes in base64 (RFC 4648), with padding and no line breaks.
std::string base64Encode(std::string_view bytes);

// Whether a secret (password or token) may go over a connection: it speaks
// TLS, or its peer's address (host byte order) is a loopback address
// (127.0.0.0/8), which never leaves the machine.
bool maySendSecret(bool isTls, std::uint32_t peerAddress);
// The same for socket's connection.
bool maySendSecretOver(const LineSocket& socket);
