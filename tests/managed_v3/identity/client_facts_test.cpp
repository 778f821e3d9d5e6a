/*
 * Checks how same_client and same_user compare two ClientFacts, and the inclusive bounds used when
 * reading a token's user data and SID lengths.
 */
#include "managed_v3/identity/client_facts.h"

#include <gtest/gtest.h>

namespace managed_v3::identity {
namespace {

// The base facts; each case copies them and changes one field.
const ClientFacts kClient{1234, 0x01D9'0000'0000'0001ull, 1, {1, 1, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0}};

// same_client needs every field to match. same_user holds across process, creation-time and
// session changes and depends only on the SID, which is compared as a whole: one extra trailing
// byte already makes another user.
TEST(ClientFacts, SameClientNeedsEveryFact) {
  struct Case {
    const char* name;
    void (*change)(ClientFacts&);
    bool same_client;
    bool same_user;
  };
  const Case cases[] = {
      {"identical", [](ClientFacts&) {}, true, true},
      {"another process of the user", [](ClientFacts& f) { f.process_id = 4321; }, false, true},
      {"restarted under the same id", [](ClientFacts& f) { f.creation_time += 1; }, false, true},
      {"another session", [](ClientFacts& f) { f.session_id = 2; }, false, true},
      {"another user", [](ClientFacts& f) { f.user_sid.back() = 22; }, false, false},
      {"a longer SID with the same start", [](ClientFacts& f) { f.user_sid.push_back(0); }, false,
       false},
  };
  for (const auto& c : cases) {
    ClientFacts other = kClient;
    c.change(other);
    EXPECT_EQ(same_client(kClient, other), c.same_client) << c.name;
    EXPECT_EQ(same_user(kClient, other), c.same_user) << c.name;
  }
}

// Both bounds include their ends: token sizes 16 to 65536 and SID lengths 8 to 1024 are accepted,
// one past either end is not. rounded_up_to_8 leaves a multiple of 8 unchanged.
TEST(ClientFacts, TokenBounds) {
  EXPECT_FALSE(token_user_size_acceptable(15));
  EXPECT_TRUE(token_user_size_acceptable(16));
  EXPECT_TRUE(token_user_size_acceptable(65536));
  EXPECT_FALSE(token_user_size_acceptable(65537));
  EXPECT_FALSE(client_sid_length_acceptable(7));
  EXPECT_TRUE(client_sid_length_acceptable(8));
  EXPECT_TRUE(client_sid_length_acceptable(1024));
  EXPECT_FALSE(client_sid_length_acceptable(1025));
  EXPECT_EQ(rounded_up_to_8(44), 48u);
  EXPECT_EQ(rounded_up_to_8(48), 48u);
}

}  // namespace
}  // namespace managed_v3::identity
