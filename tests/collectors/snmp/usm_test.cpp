/*
 * Checks the SNMPv3 user security code from key derivation up to whole traps. The first tests use
 * byte arrays alone: a password becomes a key, the key is tied to an engine ID, a cipher key is
 * made from it, and text goes through each cipher and back. The SnmptrapV3 tests capture real
 * messages from the snmptrap tool, with arguments built by v3_args, and hand them to
 * decode_message with a Usm whose users must be set first. Usm keeps state between calls, so the
 * order of decodes matters, above all in the time window test.
 */
#include "collectors/snmp/usm.hpp"

#include <gtest/gtest.h>

#include "collectors/snmp/trap_capture.hpp"

namespace qf::collectors::snmp {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads the digits in pairs, so 24 digits give 12 bytes. The i + 1 bound leaves out a last
// unpaired digit, and std::stoi throws on a pair such as "zz", which fails the test.
std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Follows both steps of the derivation: password_to_key makes ku from the password alone, then
// localize_key mixes in the engine ID to make kul. Each step has its own check, so a failure shows
// which one broke.
TEST(SnmpUsm, PasswordToKeyMatchesTheRfcVectors) {
  const auto engine = unhex("000000000000000000000002");
  struct Case {
    AuthProtocol p;
    const char* ku;
    const char* kul;
  } cases[] = {
      {AuthProtocol::Md5, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
      {AuthProtocol::Sha, "9fb5cc0381497b3793528939ff788d5d79145211", "6695febc9288e36282235fc7151f128497b38f3f"},
  };
  for (const auto& c : cases) {
    auto ku = password_to_key(c.p, "maplesyrup");
    ASSERT_TRUE(ku);
    EXPECT_EQ(hex(ku->view()), c.ku) << auth_protocol_name(c.p);
    EXPECT_EQ(hex(localize_key(c.p, ku->view(), engine).view()), c.kul) << auth_protocol_name(c.p);
  }
  // These four are held only to the digest length of their hash; no expected key texts are listed
  // for them.
  for (auto p : {AuthProtocol::Sha224, AuthProtocol::Sha256, AuthProtocol::Sha384, AuthProtocol::Sha512}) {
    auto ku = password_to_key(p, "maplesyrup");
    ASSERT_TRUE(ku);
    EXPECT_EQ(ku->size(), auth_hash_size(p));
  }
  // A password longer than the 4 KiB feeding buffer repeats the same way.
  EXPECT_TRUE(password_to_key(AuthProtocol::Sha, std::string(5000, 'k')));
  EXPECT_FALSE(password_to_key(AuthProtocol::Md5, ""));
}

// An MD5 key has 16 bytes and AES-256 needs 32, so localize_priv_key must grow the key. SHA-512
// gives 64 bytes and AES-128 needs 16, so there it must cut.
TEST(SnmpUsm, PrivKeysAtTheCipherLength) {
  const auto engine = unhex("8000000001020304");
  auto ku = password_to_key(AuthProtocol::Md5, "privpassword");
  ASSERT_TRUE(ku);
  const SecretBytes kul = localize_key(AuthProtocol::Md5, ku->view(), engine);
  const SecretBytes aes256 = localize_priv_key(AuthProtocol::Md5, PrivProtocol::Aes256, ku->view(), engine);
  // Has to stop the test on a mismatch: std::equal below takes its length from kul alone and would
  // read past the end of a shorter aes256.
  ASSERT_EQ(aes256.size(), 32u);
  // Extended, not padded: it starts with Kul.
  EXPECT_TRUE(std::equal(kul.view().begin(), kul.view().end(), aes256.view().begin()));
  EXPECT_EQ(localize_priv_key(AuthProtocol::Sha512, PrivProtocol::Aes128, ku->view(), engine).size(), 16u);
}

TEST(SnmpUsm, CiphersRoundTripAndRefuseBadInput) {
  const std::vector<std::uint8_t> key(32, 0x42);
  const std::vector<std::uint8_t> salt(8, 0x07);
  const std::string text = "a scoped PDU of some length";
  // A view into text, which has to outlive it. The 27 bytes are no multiple of the 8-byte DES
  // block, so DES must fill up to 32, and the comparison below looks at the first 27 only.
  const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto p : {PrivProtocol::Des, PrivProtocol::Aes128, PrivProtocol::Aes192, PrivProtocol::Aes256}) {
    ASSERT_TRUE(priv_available(p)) << priv_protocol_name(p);
    auto enc = priv_encrypt(p, key, 3, 400, salt, plain);
    ASSERT_TRUE(enc) << enc.error().message();
    auto dec = priv_decrypt(p, key, 3, 400, salt, *enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(std::string(dec->begin(), dec->begin() + static_cast<std::ptrdiff_t>(text.size())), text);
    EXPECT_FALSE(priv_decrypt(p, key, 3, 400, std::vector<std::uint8_t>(7, 0), *enc));
  }
  // DES works on whole 8-byte blocks: 13 bytes leave a remainder of 5. The empty input of the next
  // check is refused although 0 is a multiple of 8.
  EXPECT_FALSE(priv_decrypt(PrivProtocol::Des, key, 0, 0, salt, std::vector<std::uint8_t>(13, 0)));
  EXPECT_FALSE(priv_decrypt(PrivProtocol::Des, key, 0, 0, salt, {}));
}

TEST(SnmpUsm, UserChecksAndKeyReuse) {
  // The rows sit at the edges of the rules: 8 password characters pass and 7 fail, privacy without
  // authentication fails, and a name of 0 or 33 characters fails. An empty password is fine where
  // its protocol is unset, as the last row shows.
  struct Case {
    UsmUserConfig user;
    bool ok;
  } cases[] = {
      {{"u", AuthProtocol::Sha, "12345678", std::nullopt, ""}, true},
      {{"u", AuthProtocol::Sha, "1234567", std::nullopt, ""}, false},
      {{"u", AuthProtocol::Sha, "", std::nullopt, ""}, false},
      {{"u", AuthProtocol::Sha, "12345678", PrivProtocol::Aes128, "short"}, false},
      {{"u", std::nullopt, "", PrivProtocol::Aes128, "12345678"}, false},
      {{"", std::nullopt, "", std::nullopt, ""}, false},
      {{std::string(33, 'u'), std::nullopt, "", std::nullopt, ""}, false},
      {{"u", std::nullopt, "", std::nullopt, ""}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_usm_user(c.user).ok(), c.ok) << c.user.user_name << c.user.auth_password;

  Usm usm;
  // One bad entry must not cost the others their place: bob's password has 5 characters and is
  // turned down, while alice is still taken.
  const UsmUserConfig users[] = {
      {"alice", AuthProtocol::Sha256, "alicepass1", PrivProtocol::Aes128, "aliceprivkey"},
      {"bob", AuthProtocol::Md5, "short", std::nullopt, ""},
  };
  auto errors = usm.set_users(users);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message().find("bob"), std::string::npos);
  // The word searched for is bob's password. The message has to name the user without quoting the
  // secret.
  EXPECT_EQ(errors[0].message().find("short"), std::string::npos);
  EXPECT_TRUE(usm.has_user("alice"));
  EXPECT_FALSE(usm.has_user("bob"));
}

// Real snmptrap v3 traps, every auth x priv pair, decoded through USM.
constexpr const char* kEngine = "0x80001f8880a1b2c3d4e5f6";
// The Usm users and the snmptrap arguments both take their passwords from these constants, so
// sender and receiver agree unless a test passes another key on purpose. Under 8 characters,
// set_users would refuse them.
constexpr const char* kAuthKey = "authpass-1";
constexpr const char* kPrivKey = "privpass-1";

struct Proto {
  AuthProtocol auth;
  const char* auth_arg;
};
constexpr Proto kAuths[] = {{AuthProtocol::Md5, "MD5"},       {AuthProtocol::Sha, "SHA"},
                            {AuthProtocol::Sha224, "SHA-224"}, {AuthProtocol::Sha256, "SHA-256"},
                            {AuthProtocol::Sha384, "SHA-384"}, {AuthProtocol::Sha512, "SHA-512"}};
struct PrivArg {
  PrivProtocol priv;
  const char* arg;
};
constexpr PrivArg kPrivs[] = {{PrivProtocol::Des, "DES"},
                              {PrivProtocol::Aes128, "AES"},
                              {PrivProtocol::Aes192, "AES-192"},
                              {PrivProtocol::Aes256, "AES-256"}};

// Builds the snmptrap arguments for one v3 trap. A null auth, priv or boots_time leaves out its
// options, but level is passed on as given, so callers must keep it in step with them.
std::vector<std::string> v3_args(const std::string& user, const char* level, const char* auth, const char* priv,
                                 const std::string& auth_key = kAuthKey, const std::string& priv_key = kPrivKey,
                                 const char* boots_time = nullptr) {
  // Index 3 has to remain the engine ID, because the engine table test overwrites args[3].
  std::vector<std::string> a{"-v", "3", "-e", kEngine, "-u", user, "-l", level};
  if (auth) a.insert(a.end(), {"-a", auth, "-A", auth_key});
  if (priv) a.insert(a.end(), {"-x", priv, "-X", priv_key});
  if (boots_time) a.insert(a.end(), {"-Z", boots_time});
  // After the options come the uptime, the trap OID and one OID, type and value triple. Uptime and
  // trap OID travel as varbinds too, which is why expect_trap counts three and finds "v3-edge" at
  // index 2.
  a.insert(a.end(), {"", "1.3.6.1.6.3.1.1.5.1", "1.3.6.1.2.1.1.5.0", "s", "v3-edge"});
  return a;
}

// A failed ASSERT leaves only this helper; the calling test carries on with its next line.
void expect_trap(const Message& m) {
  ASSERT_TRUE(m.v3);
  EXPECT_EQ(m.pdu.type, PduType::Trap);
  ASSERT_EQ(m.pdu.varbinds.size(), 3u);
  EXPECT_EQ(m.pdu.varbinds[2].value.bytes, "v3-edge");
}

class SnmptrapV3 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_snmptrap()) GTEST_SKIP() << "snmptrap is not installed (apt-get install snmp)";
  }
};

// Sets up 31 users: for each of 6 auth protocols one without privacy and 4 with it, plus one with
// neither. Names such as "ap-SHA-AES-192" spell out the pair, so a failure message shows which
// combination broke.
TEST_F(SnmptrapV3, EveryAuthAndPrivPairDecodes) {
  std::vector<UsmUserConfig> users;
  for (const auto& a : kAuths) {
    users.push_back({std::string("an-") + a.auth_arg, a.auth, kAuthKey, std::nullopt, ""});
    for (const auto& p : kPrivs) {
      users.push_back({std::string("ap-") + a.auth_arg + "-" + p.arg, a.auth, kAuthKey, p.priv, kPrivKey});
    }
  }
  users.push_back({"plain", std::nullopt, "", std::nullopt, ""});
  Usm usm;
  ASSERT_TRUE(usm.set_users(users).empty());

  auto noauth = testing::capture_snmptrap(v3_args("plain", "noAuthNoPriv", nullptr, nullptr), "v3_noauth");
  ASSERT_TRUE(noauth);
  auto m = decode_message(*noauth, &usm);
  ASSERT_TRUE(m) << m.error().detail;
  expect_trap(*m);
  EXPECT_FALSE(m->authenticated);
  EXPECT_EQ(m->v3->user_name, "plain");

  for (const auto& a : kAuths) {
    const std::string an = std::string("an-") + a.auth_arg;
    auto got = testing::capture_snmptrap(v3_args(an, "authNoPriv", a.auth_arg, nullptr), "v3_" + an);
    ASSERT_TRUE(got) << an;
    auto d = decode_message(*got, &usm);
    ASSERT_TRUE(d) << an << ": " << decode_failure_name(d.error().reason) << " " << d.error().detail;
    expect_trap(*d);
    EXPECT_TRUE(d->authenticated);
    // The length 11 is needed because the second byte is zero; without it the string would end
    // after one byte.
    EXPECT_EQ(d->v3->engine_id, std::string("\x80\x00\x1f\x88\x80\xa1\xb2\xc3\xd4\xe5\xf6", 11));
    for (const auto& p : kPrivs) {
      const std::string ap = std::string("ap-") + a.auth_arg + "-" + p.arg;
      auto enc = testing::capture_snmptrap(v3_args(ap, "authPriv", a.auth_arg, p.arg), "v3_" + ap);
      ASSERT_TRUE(enc) << ap;
      auto e = decode_message(*enc, &usm);
      ASSERT_TRUE(e) << ap << ": " << decode_failure_name(e.error().reason) << " " << e.error().detail;
      expect_trap(*e);
      EXPECT_TRUE(e->authenticated);
      EXPECT_EQ(e->v3->level(), SecurityLevel::AuthPriv);
    }
  }
}

// The reasons reveal the order of the checks. A bad auth key on an encrypted trap reports
// wrong_digest, so the digest is judged before decryption; a bad priv key passes the digest and
// then ends as undecryptable. A level under the user's setting and one above it have separate
// reasons.
TEST_F(SnmptrapV3, RefusedByReason) {
  Usm usm;
  const UsmUserConfig users[] = {
      {"authpriv", AuthProtocol::Sha256, kAuthKey, PrivProtocol::Aes128, kPrivKey},
      {"authonly", AuthProtocol::Sha, kAuthKey, std::nullopt, ""},
  };
  ASSERT_TRUE(usm.set_users(users).empty());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    DecodeFailure reason;
  } cases[] = {
      {"wrong auth key", v3_args("authpriv", "authPriv", "SHA-256", "AES", "wrong-key-1", kPrivKey),
       DecodeFailure::wrong_digest},
      {"wrong auth protocol", v3_args("authpriv", "authPriv", "SHA-512", "AES"), DecodeFailure::wrong_digest},
      {"wrong priv key", v3_args("authpriv", "authPriv", "SHA-256", "AES", kAuthKey, "wrong-key-2"),
       DecodeFailure::undecryptable},
      {"downgrade to authNoPriv", v3_args("authpriv", "authNoPriv", "SHA-256", nullptr),
       DecodeFailure::level_below_user},
      {"downgrade to noAuthNoPriv", v3_args("authonly", "noAuthNoPriv", nullptr, nullptr),
       DecodeFailure::level_below_user},
      {"priv for an auth-only user", v3_args("authonly", "authPriv", "SHA", "AES"), DecodeFailure::unsupported_level},
      {"unknown user", v3_args("mallory", "authNoPriv", "SHA", nullptr), DecodeFailure::unknown_user},
      {"unknown user without auth", v3_args("mallory", "noAuthNoPriv", nullptr, nullptr), DecodeFailure::unknown_user},
  };
  for (const auto& c : cases) {
    auto got = testing::capture_snmptrap(c.args);
    ASSERT_TRUE(got) << c.name;
    auto d = decode_message(*got, &usm);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().reason, c.reason) << c.name << ": " << decode_failure_name(d.error().reason);
  }
  // A flipped bit anywhere after the header fails the digest.
  auto good = testing::capture_snmptrap(v3_args("authonly", "authNoPriv", "SHA", nullptr));
  ASSERT_TRUE(good);
  ASSERT_TRUE(decode_message(*good, &usm));
  std::string flipped = *good;
  // The last byte is the final letter of "v3-edge", so 'e' (0x65) becomes 'd' (0x64). Lengths and
  // structure stay intact, which leaves the digest as the one thing that can object.
  flipped.back() ^= 0x01;
  auto d = decode_message(flipped, &usm);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().reason, DecodeFailure::wrong_digest);
  // Without USM, an authenticated trap is not taken unchecked.
  EXPECT_EQ(decode_message(*good, nullptr).error().reason, DecodeFailure::no_security);
  // An engine-discovery probe is never a notification.
  EXPECT_EQ(decode_message(encode_discovery_request(7, 8), &usm).error().reason, DecodeFailure::discovery);
}

// Every auth protocol checks its digest: a wrong key and one flipped bit are
// refused, the right key is taken.
TEST_F(SnmptrapV3, WrongDigestIsRefusedForEveryAuthProtocol) {
  std::vector<UsmUserConfig> users;
  for (const auto& a : kAuths) users.push_back({std::string("an-") + a.auth_arg, a.auth, kAuthKey, std::nullopt, ""});
  Usm usm;
  ASSERT_TRUE(usm.set_users(users).empty());
  for (const auto& a : kAuths) {
    const std::string user = std::string("an-") + a.auth_arg;
    auto good = testing::capture_snmptrap(v3_args(user, "authNoPriv", a.auth_arg, nullptr));
    auto wrong = testing::capture_snmptrap(v3_args(user, "authNoPriv", a.auth_arg, nullptr, "wrong-key-1"));
    ASSERT_TRUE(good && wrong) << user;
    EXPECT_EQ(decode_message(*wrong, &usm).error().reason, DecodeFailure::wrong_digest) << user;
    // One bit of the trap's text, then one of the digest itself.
    std::string flipped = *good;
    flipped.back() ^= 0x01;
    EXPECT_EQ(decode_message(flipped, &usm).error().reason, DecodeFailure::wrong_digest) << user;
    std::string in_digest = *good;
    // With the six-character name "an-MD5" at offset 50, for example, this gives 50 + 6 + 2 = 58,
    // the first digest byte. One length byte is enough because the digests are shorter than 128
    // bytes.
    const auto digest = in_digest.find(user) + user.size() + 2;  // past the name, the digest's tag and length
    in_digest[digest] ^= 0x80;
    EXPECT_EQ(decode_message(in_digest, &usm).error().reason, DecodeFailure::wrong_digest) << user;
    auto ok = decode_message(*good, &usm);
    EXPECT_TRUE(ok) << user << ": " << decode_failure_name(ok.error().reason);
  }
}

TEST_F(SnmptrapV3, TimeWindowRefusesReplays) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The lambda holds now by reference, so changing the variable later moves the clock that the Usm
  // sees.
  Usm usm([&] { return now; });
  const UsmUserConfig users[] = {{"authonly", AuthProtocol::Sha, kAuthKey, std::nullopt, ""}};
  ASSERT_TRUE(usm.set_users(users).empty());
  auto at = [&](const char* boots_time) {
    auto got = testing::capture_snmptrap(v3_args("authonly", "authNoPriv", "SHA", nullptr, kAuthKey, kPrivKey, boots_time));
    EXPECT_TRUE(got) << boots_time;
    return got.value_or("");
  };
  const std::string t1000 = at("5,1000");
  const std::string t1100 = at("5,1100");
  const std::string t800 = at("5,800");
  const std::string boots4 = at("4,5000");
  const std::string boots6 = at("6,10");

  ASSERT_TRUE(decode_message(t1000, &usm));
  EXPECT_EQ(usm.engine_count(), 1u);
  EXPECT_TRUE(decode_message(t1000, &usm)) << "a replay within the window is taken";
  // Time 800 is 200 s behind the 1000 just learned. In the next check boots 4 is refused although
  // its time of 5000 is larger, so boots outrank time.
  EXPECT_EQ(decode_message(t800, &usm).error().reason, DecodeFailure::not_in_time_window);
  EXPECT_EQ(decode_message(boots4, &usm).error().reason, DecodeFailure::not_in_time_window);
  // The engine's clock runs on with ours: 200 s later, time 1000 is stale.
  now += std::chrono::seconds(200);
  // The expected engine time is now 1000 + 200 = 1200. A trap at 1000 is 200 s behind and falls
  // out, while one at 1100 is 100 s behind and still fits.
  EXPECT_EQ(decode_message(t1000, &usm).error().reason, DecodeFailure::not_in_time_window);
  EXPECT_TRUE(decode_message(t1100, &usm));
  // A reboot (higher boots) starts over; the old boots are refused after it.
  ASSERT_TRUE(decode_message(boots6, &usm));
  EXPECT_EQ(decode_message(t1100, &usm).error().reason, DecodeFailure::not_in_time_window);
}

TEST_F(SnmptrapV3, EngineTableIsBoundedAndUsersKeepTheirKeys) {
  Usm usm({}, 2);
  std::vector<UsmUserConfig> users = {{"authonly", AuthProtocol::Sha, kAuthKey, std::nullopt, ""}};
  ASSERT_TRUE(usm.set_users(users).empty());
  for (const char* engine : {"0x8000000001", "0x8000000002", "0x8000000003"}) {
    auto args = v3_args("authonly", "authNoPriv", "SHA", nullptr);
    args[3] = engine;
    auto got = testing::capture_snmptrap(args);
    ASSERT_TRUE(got);
    // The third engine goes past the limit of two given to the constructor and still must decode:
    // a full table does not turn traps away.
    ASSERT_TRUE(decode_message(*got, &usm)) << engine;
  }
  EXPECT_EQ(usm.engine_count(), 2u);

  // Same settings again: accepted at once; changed key: the old traps fail.
  auto got = testing::capture_snmptrap(v3_args("authonly", "authNoPriv", "SHA", nullptr));
  ASSERT_TRUE(got);
  ASSERT_TRUE(usm.set_users(users).empty());
  EXPECT_TRUE(decode_message(*got, &usm));
  // The trap captured above is decoded once more after this change, so its refusal shows that no
  // key derived from the old password is still in use.
  users[0].auth_password = "another-key";
  ASSERT_TRUE(usm.set_users(users).empty());
  EXPECT_EQ(decode_message(*got, &usm).error().reason, DecodeFailure::wrong_digest);
}

}  // namespace
}  // namespace qf::collectors::snmp
