#include "base/sasl_bearer.h"

// The two messages follow RFC 7628 section 3.1 (OAUTHBEARER: a GS2 header,
// then key=value pairs each ended by ^A, and a final ^A) and the XOAUTH2
// form, which has no GS2 header and names the user in a "user=" pair.

#include <openssl/evp.h>

#include "base/ascii.h"
#include "base/line_socket.h"

namespace {

constexpr char kSeparator = '\x01';  // ^A, between the key=value pairs

// A user as a GS2 saslname: "," and "=" would end or escape the field.
std::string saslName(std::string_view user) {
  std::string name;
  for (char c : user) {
    if (c == ',') {
      name += "=2C";
    } else if (c == '=') {
      name += "=3D";
    } else {
      name += c;
    }
  }
  return name;
}

}  // namespace

std::optional<BearerMechanism> findBearerMechanism(std::string_view name) {
  if (equalsIgnoringAsciiCase(name, "xoauth2")) return BearerMechanism::XOAuth2;
  if (equalsIgnoringAsciiCase(name, "oauthbearer"))
    return BearerMechanism::OAuthBearer;
  return std::nullopt;
}

const char* bearerMechanismName(BearerMechanism mechanism) {
  return mechanism == BearerMechanism::XOAuth2 ? "XOAUTH2" : "OAUTHBEARER";
}

std::string bearerInitialResponse(BearerMechanism mechanism,
                                  std::string_view user,
                                  std::string_view token) {
  std::string message;
  if (mechanism == BearerMechanism::XOAuth2) {
    message = "user=";
    message.append(user);
  } else {
    message = "n,a=" + saslName(user) + ",";
  }
  message += kSeparator;
  message += "auth=Bearer ";
  message.append(token);
  message += kSeparator;
  message += kSeparator;
  return message;
}

std::string bearerErrorAnswer(BearerMechanism mechanism) {
  return mechanism == BearerMechanism::XOAuth2 ? std::string()
                                               : std::string(1, kSeparator);
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool maySendSecret(bool isTls, std::uint32_t peerAddress) {
  return isTls || (peerAddress >> 24) == 127;
}

bool maySendSecretOver(const LineSocket& socket) {
  return maySendSecret(socket.isTls(), socket.address());
}
