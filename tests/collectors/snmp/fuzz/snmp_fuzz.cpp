// libFuzzer target: the SNMP message decoder with USM, the scoped PDU reader
// (what decryption yields), the discovery Report reader. Nothing may crash,
// hang or read out of bounds, and:
//  - a v1/v2c message the decoder accepts, encoded again, decodes to the
//    same message;
//  - input wrapped as the encrypted PDU of a correctly signed authPriv
//    message is never refused for its digest or user: it decodes, or it is
//    undecryptable.
//
// The first byte chooses the part: 0 the whole decoder (the users are those
// of the snmptrap captures in the corpus), 1 the scoped PDU, 2 the Report,
// 3 the signed-and-encrypted wrapper (the second byte picks the user).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "collectors/snmp/ber.hpp"
#include "collectors/snmp/message.hpp"
#include "collectors/snmp/usm.hpp"

using namespace qf::collectors::snmp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr AuthProtocol kAuths[] = {AuthProtocol::Md5,    AuthProtocol::Sha,    AuthProtocol::Sha224,
                                   AuthProtocol::Sha256, AuthProtocol::Sha384, AuthProtocol::Sha512};
constexpr const char* kAuthNames[] = {"MD5", "SHA", "SHA-224", "SHA-256", "SHA-384", "SHA-512"};
constexpr PrivProtocol kPrivs[] = {PrivProtocol::Des, PrivProtocol::Aes128, PrivProtocol::Aes192,
                                   PrivProtocol::Aes256};
constexpr const char* kPrivNames[] = {"DES", "AES", "AES-192", "AES-256"};
// Not the captures' engine: their boots/time must not refuse ours.
const std::string kEngine("\x80\x00\x1f\x88\x80" "fuzz", 9);

struct SignedUser {
  UsmUserConfig config;
  SecretBytes kul;
  SecretBytes priv;
};

struct Setup {
  Usm usm;
  std::vector<UsmUserConfig> users;
  std::vector<SignedUser> auth_priv;

  Setup() {
    // The users of tests/collectors/snmp/usm_test.cpp's captures.
    users.push_back({"plain", std::nullopt, "", std::nullopt, ""});
    for (std::size_t a = 0; a < 6; ++a) {
      users.push_back({std::string("an-") + kAuthNames[a], kAuths[a], "authpass-1", std::nullopt, ""});
      for (std::size_t p = 0; p < 4; ++p) {
        UsmUserConfig u{std::string("ap-") + kAuthNames[a] + "-" + kPrivNames[p], kAuths[a], "authpass-1", kPrivs[p],
                        "privpass-1"};
        users.push_back(u);
        auth_priv.push_back(derive(u));
      }
    }
    check(usm.set_users(users).empty());
  }

  static SignedUser derive(const UsmUserConfig& u) {
    const auto engine = std::span(reinterpret_cast<const std::uint8_t*>(kEngine.data()), kEngine.size());
    auto auth_ku = password_to_key(*u.auth, u.auth_password);
    auto priv_ku = password_to_key(*u.auth, u.priv_password);
    check(auth_ku.ok() && priv_ku.ok());
    return {u, localize_key(*u.auth, auth_ku->view(), engine),
            localize_priv_key(*u.auth, *u.priv, priv_ku->view(), engine)};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::size_t header_size(std::size_t content) {
  std::string h;
  qf::collectors::snmp::ber::put_length(h, content);
  return 1 + h.size();
}

// A v3 authPriv message for `u` whose encrypted PDU decrypts to `plain`,
// signed correctly; the engine time grows with each call so the window holds.
std::string signed_message(const SignedUser& su, std::span<const std::uint8_t> plain) {
  const UsmUserConfig& u = su.config;
  namespace ber = qf::collectors::snmp::ber;
  static std::uint32_t time = 1;
  ++time;
  const std::uint32_t boots = 1;
  const std::vector<std::uint8_t> salt(8, 0x5a);
  auto enc = priv_encrypt(*u.priv, su.priv.view(), boots, time, salt, plain);
  check(enc.ok());

  std::string global;
  ber::put_integer(global, 1);
  ber::put_integer(global, 65507);
  ber::put_octets(global, std::string_view("\x03", 1));
  ber::put_integer(global, kSecurityModelUsm);
  std::string head;  // engine id .. user name
  ber::put_octets(head, kEngine);
  ber::put_integer(head, boots);
  ber::put_integer(head, time);
  ber::put_octets(head, u.user_name);
  const std::size_t mac = auth_mac_size(*u.auth);
  std::string usm = head;
  ber::put_octets(usm, std::string(mac, '\0'));
  ber::put_octets(usm, std::string(salt.begin(), salt.end()));
  std::string usm_seq;
  ber::put_tlv(usm_seq, ber::kSequence, usm);
  std::string body;
  ber::put_integer(body, 3);
  ber::put_tlv(body, ber::kSequence, global);
  const std::size_t before_sec = body.size();
  ber::put_octets(body, usm_seq);
  ber::put_octets(body, std::string(enc->begin(), enc->end()));
  std::string out;
  ber::put_tlv(out, ber::kSequence, body);
  const std::size_t auth_at = header_size(body.size()) + before_sec + header_size(usm_seq.size()) +
                              header_size(usm.size()) + head.size() + header_size(mac);
  const auto whole = std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  auto digest = auth_mac(*u.auth, su.kul.view(), whole);
  check(digest.size() == mac);
  std::copy(digest.begin(), digest.end(), out.begin() + static_cast<std::ptrdiff_t>(auth_at));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0] % 4;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  Setup& s = setup();
  switch (mode) {
    case 0: {
      auto m = decode_message(rest, &s.usm);
      if (m && m->version != MessageVersion::V3) {
        const std::string again = encode_community_message(m->version, m->community, m->pdu);
        auto m2 = decode_message(again, nullptr);
        check(m2.ok() && m2->community == m->community && m2->pdu == m->pdu);
      }
      break;
    }
    case 1: {
      V3Header h;
      (void)decode_scoped_pdu(rest, h);
      break;
    }
    case 2:
      (void)decode_discovery_report(rest, 1);
      break;
    case 3: {
      if (rest.empty()) return 0;
      const auto& u = s.auth_priv[rest[0] % s.auth_priv.size()];
      const std::string msg = signed_message(u, rest.subspan(1));
      auto m = decode_message(msg, &s.usm);
      check(m.ok() || m.error().reason == DecodeFailure::undecryptable);
      if (m) check(m->authenticated && m->v3 && m->v3->user_name == u.config.user_name);
      break;
    }
  }
  return 0;
}
