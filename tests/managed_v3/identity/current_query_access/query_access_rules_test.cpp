/*
 * Tests the pure rules used when a principal is given limited query access to a process or a
 * token. parse_acl_bytes reads raw DACL bytes into AceRecords and refuses anything outside a
 * narrow set of shapes. insertion_index picks where a new entry goes, plan_dacl_with_ace decides
 * whether to add an entry and what size results, and aces_preserved checks a DACL after the change
 * against the one before. The DACLs are built with the test_bytes helpers. Every refusal shown
 * here comes back as permission_denied with the text "service_identity_rejected".
 */
#include "managed_v3/identity/current_query_access/query_access_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../security_bytes.h"

namespace managed_v3::identity::current_query_access {
namespace {

using namespace test_bytes;

constexpr std::uint32_t kSynchronize = 0x00100000;
constexpr std::uint32_t kQueryLimited = 0x00001000;
// Equals 0x00101000, which Modes::Rights expects as the process mode's wanted rights.
constexpr std::uint32_t kProcessWanted = kSynchronize | kQueryLimited;
constexpr std::uint32_t kProcessAll = 0x001FFFFF;
constexpr std::uint32_t kProcessVmRead = 0x10;
constexpr std::uint32_t kProcessTerminate = 0x1;
constexpr std::uint32_t kTokenQuery = 0x8;
constexpr std::uint32_t kTokenAdjustPrivileges = 0x20;

// The same three principals are passed to every parse in this file.
const Principals kPrincipals{kLocalSystem, kAdministrators, kInteractive};

common::IoResult<std::vector<AceRecord>> parse(const Bytes& acl, Mode mode = Mode::process) {
  return parse_acl_bytes(acl, mode, kPrincipals);
}

// After a failed parse it records the failure and returns an empty list, so the size assertions
// that follow stop the test before any indexing.
std::vector<AceRecord> parsed(const Bytes& acl, Mode mode = Mode::process) {
  auto entries = parse(acl, mode);
  EXPECT_TRUE(entries.ok());
  return entries.ok() ? *entries : std::vector<AceRecord>{};
}

// The service's usual process DACL.
const Bytes kDefaultProcessDacl =
    acl({allow(kProcessAll, kLocalSystem), allow(kProcessAll, kAdministrators)});

// Explicit denies may hold any mask at the front. Another SID may hold part of the wanted rights.
// An inherited deny is allowed when it leaves the guarded bits alone: terminate (0x1) lies outside
// 0xF0101000. In token mode, others may hold the query right.
TEST(ParseAcl, AcceptsTheExpectedShapes) {
  struct Case {
    std::string name;
    Bytes acl;
    Mode mode;
  };
  const std::vector<Case> cases = {
      {"system and administrators", kDefaultProcessDacl, Mode::process},
      {"explicit deny with any mask first",
       acl({deny(0xFFFFFFFF, kEveryone), allow(kProcessAll, kLocalSystem)}), Mode::process},
      {"interactive with exactly the wanted rights",
       acl({allow(kProcessWanted, kInteractive), allow(kProcessAll, kLocalSystem)}), Mode::process},
      {"another SID with part of the wanted rights",
       acl({allow(kSynchronize, kEveryone), allow(kProcessAll, kLocalSystem)}), Mode::process},
      {"inherited deny of rights outside the guarded ones",
       acl({allow(kProcessAll, kLocalSystem), deny(kProcessTerminate, kEveryone, kInherited)}),
       Mode::process},
      {"canonical order of all four ranks",
       acl({deny(kProcessVmRead, kEveryone), allow(kProcessAll, kLocalSystem),
            deny(kProcessTerminate, kUsers, kInherited),
            allow(kProcessAll, kAdministrators, kInherited)}),
       Mode::process},
      {"token: others may query",
       acl({allow(0xF01FF, kLocalSystem), allow(kTokenQuery, kEveryone)}), Mode::token},
  };
  for (const auto& c : cases) {
    auto entries = parse(c.acl, c.mode);
    EXPECT_TRUE(entries.ok()) << c.name;
  }
}

// Type 1 marks a deny and 0 an allow; flags keep the inherited bit, and raw keeps the entry's
// exact bytes for later comparisons.
TEST(ParseAcl, RecordsEveryEntry) {
  const Bytes dacl = acl({deny(0x1, kEveryone), allow(kProcessAll, kLocalSystem, kInherited)});
  const auto entries = parsed(dacl);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, 1);
  EXPECT_EQ(entries[0].flags, 0);
  EXPECT_EQ(entries[0].mask, 0x1u);
  EXPECT_EQ(entries[0].sid, kEveryone);
  EXPECT_EQ(entries[0].raw, deny(0x1, kEveryone));
  EXPECT_EQ(entries[1].flags, kInherited);
  EXPECT_EQ(entries[1].sid, kLocalSystem);
}

TEST(ParseAcl, RefusesEverythingElse) {
  struct Case {
    std::string name;
    Bytes acl;
    Mode mode;
  };
  // Four zero bytes are appended and the entry's size field at offset 2 is raised to match, so the
  // entry is longer than the SID it holds.
  Bytes padded_sid = allow(kProcessAll, kLocalSystem);
  padded_sid.resize(padded_sid.size() + 4, 0);
  put_u16(padded_sid, 2, static_cast<std::uint32_t>(padded_sid.size()));
  Bytes past_end = kDefaultProcessDacl;
  // The DACL's size field claims 4 bytes fewer than the entries actually use.
  put_u16(past_end, 2, static_cast<std::uint32_t>(past_end.size() - 4));
  Bytes unaligned = acl({allow(kProcessAll, kLocalSystem)});
  // One extra byte, with the size field updated, makes the DACL size not a multiple of 4.
  unaligned.push_back(0);
  put_u16(unaligned, 2, static_cast<std::uint32_t>(unaligned.size()));
  Bytes more_entries_than_bytes = acl({allow(kProcessAll, kLocalSystem)});
  // The count field at offset 4 claims two entries where only one is present.
  put_u16(more_entries_than_bytes, 4, 2);
  Bytes bad_sid_revision = allow(kProcessAll, kLocalSystem);
  // The entry's SID starts at byte 8, so this changes the SID's revision byte.
  bad_sid_revision[8] = 2;
  Bytes short_entry = allow(kProcessAll, sid(5, {}));  // 16 bytes, but let the SID claim more
  // Byte 9 is the SID's sub-authority count. With a count of 1, the SID claims 12 bytes from
  // offset 8, ending at 20, beyond the 16-byte entry.
  short_entry[9] = 1;

  // Besides malformed bytes, this list refuses: others holding rights outside the wanted ones; the
  // grantee holding inherited or extra rights; entries out of the order explicit deny, explicit
  // allow, inherited deny, inherited allow; inherited denies touching 0xF0101000, such as
  // synchronize or 0x80000000; inheritance flags; and audit entries (type 2).
  const std::vector<Case> cases = {
      {"empty DACL", acl({}), Mode::process},
      {"revision 4", acl({allow(kProcessAll, kLocalSystem)}, 4), Mode::process},
      {"everyone may read memory",
       acl({allow(kProcessVmRead, kEveryone), allow(kProcessAll, kLocalSystem)}), Mode::process},
      {"interactive inherited", acl({allow(kProcessWanted, kInteractive, kInherited)}),
       Mode::process},
      {"interactive with more than wanted", acl({allow(kProcessWanted | 0x1, kInteractive)}),
       Mode::process},
      {"explicit allow before explicit deny",
       acl({allow(kProcessAll, kLocalSystem), deny(0x1, kEveryone)}), Mode::process},
      {"inherited allow before inherited deny",
       acl({allow(kProcessAll, kLocalSystem, kInherited), deny(0x1, kEveryone, kInherited)}),
       Mode::process},
      {"inherited deny of synchronize",
       acl({allow(kProcessAll, kLocalSystem), deny(kSynchronize, kEveryone, kInherited)}),
       Mode::process},
      {"inherited deny of generic read",
       acl({allow(kProcessAll, kLocalSystem), deny(0x80000000, kEveryone, kInherited)}),
       Mode::process},
      {"inheritance flags", acl({allow(kProcessAll, kLocalSystem, kObjectInherit)}), Mode::process},
      {"container inherit inherit-only",
       acl({allow(0x1, kUsers, kContainerInherit | kInheritOnly)}), Mode::process},
      {"audit entry", acl({ace(2, 0, kProcessAll, kLocalSystem)}), Mode::process},
      {"SID shorter than its entry", acl({padded_sid}), Mode::process},
      {"SID longer than its entry", acl({short_entry}), Mode::process},
      {"SID of another revision", acl({bad_sid_revision}), Mode::process},
      {"entry past AclSize", past_end, Mode::process},
      {"AclSize not in whole words", unaligned, Mode::process},
      {"more entries than bytes", more_entries_than_bytes, Mode::process},
      {"token: others may adjust privileges",
       acl({allow(0xF01FF, kLocalSystem), allow(kTokenQuery | kTokenAdjustPrivileges, kEveryone)}),
       Mode::token},
      {"token: inherited deny of query",
       acl({allow(0xF01FF, kLocalSystem), deny(kTokenQuery, kEveryone, kInherited)}), Mode::token},
      {"header only", Bytes{2, 0, 8, 0}, Mode::process},
  };
  // Each kind of refusal yields the same error kind and text, so callers cannot tell the shapes
  // apart.
  for (const auto& c : cases) {
    auto entries = parse(c.acl, c.mode);
    ASSERT_FALSE(entries.ok()) << c.name;
    EXPECT_EQ(entries.error().kind, common::IoErrorKind::permission_denied) << c.name;
    EXPECT_EQ(entries.error().text, "service_identity_rejected") << c.name;
  }
}

// The index equals the number of leading explicit denies. An inherited deny does not count, so a
// DACL that starts with one gives 0.
TEST(InsertionIndex, InFrontOfTheFirstEntryThatIsNotAnExplicitDeny) {
  struct Case {
    std::string name;
    Bytes acl;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {"deny, system, administrators",
       acl({deny(0x1, kEveryone), allow(kProcessAll, kLocalSystem),
            allow(kProcessAll, kAdministrators)}),
       1},
      {"allows only", kDefaultProcessDacl, 0},
      {"explicit denies only", acl({deny(0x1, kEveryone), deny(0x10, kUsers)}), 2},
      {"inherited deny first", acl({deny(0x1, kEveryone, kInherited)}), 0},
      {"explicit deny then inherited allow",
       acl({deny(0x1, kEveryone), allow(kProcessAll, kLocalSystem, kInherited)}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(insertion_index(parsed(c.acl)), c.index) << c.name;
}

// An entry is added unless the grantee's allow entries together come to exactly the wanted rights:
// two entries that split them count, while a deny or synchronize alone does not. Adding one entry
// grows the size by 20.
TEST(PlanDacl, AddsAnEntryUnlessTheGranteeHoldsExactlyTheWantedRights) {
  struct Case {
    std::string name;
    Bytes acl;
    bool add;
  };
  const std::vector<Case> cases = {
      {"no interactive entry", kDefaultProcessDacl, true},
      {"interactive with exactly the wanted rights",
       acl({allow(kProcessWanted, kInteractive), allow(kProcessAll, kLocalSystem)}), false},
      {"the wanted rights split over two entries",
       acl({allow(kSynchronize, kInteractive), allow(kQueryLimited, kInteractive),
            allow(kProcessAll, kLocalSystem)}),
       false},
      {"interactive with synchronize only",
       acl({allow(kSynchronize, kInteractive), allow(kProcessAll, kLocalSystem)}), true},
      {"interactive denied",
       acl({deny(kProcessWanted, kInteractive), allow(kProcessAll, kLocalSystem)}), true},
  };
  for (const auto& c : cases) {
    auto plan = plan_dacl_with_ace(parsed(c.acl), c.acl.size(), Mode::process, kInteractive);
    ASSERT_TRUE(plan.ok()) << c.name;
    EXPECT_EQ(plan->add_entry, c.add) << c.name;
    EXPECT_EQ(plan->size, c.acl.size() + (c.add ? 20 : 0)) << c.name;
  }
}

// The DACL size may not pass 65535: 65512 + 20 = 65532 passes, but 65516 + 20 = 65536 is refused.
// A grantee SID too short to be valid is also refused.
TEST(PlanDacl, RefusesADaclBeyond65535Bytes) {
  const auto entries = parsed(kDefaultProcessDacl);
  EXPECT_TRUE(plan_dacl_with_ace(entries, 65512, Mode::process, kInteractive).ok());
  EXPECT_FALSE(plan_dacl_with_ace(entries, 65516, Mode::process, kInteractive).ok());
  EXPECT_FALSE(plan_dacl_with_ace(entries, 64, Mode::process, Bytes{1, 1, 0}).ok());
}

// Apart from the grantee's entries, the DACL afterwards must match the prior one entry for entry,
// in order, with equal masks. The grantee must also hold exactly the wanted rights.
TEST(AcesPreserved, OnlyTheGranteesEntryMayChange) {
  const Bytes prior = acl({deny(0x1, kEveryone), allow(kProcessAll, kLocalSystem),
                           allow(kProcessAll, kAdministrators)});
  struct Case {
    std::string name;
    Bytes now;
    bool preserved;
  };
  const std::vector<Case> cases = {
      {"grantee inserted after the deny",
       acl({deny(0x1, kEveryone), allow(kProcessWanted, kInteractive),
            allow(kProcessAll, kLocalSystem), allow(kProcessAll, kAdministrators)}),
       true},
      {"grantee's entry missing", prior, false},
      {"grantee with synchronize only",
       acl({deny(0x1, kEveryone), allow(kSynchronize, kInteractive),
            allow(kProcessAll, kLocalSystem), allow(kProcessAll, kAdministrators)}),
       false},
      {"another entry's mask changed",
       acl({deny(0x3, kEveryone), allow(kProcessWanted, kInteractive),
            allow(kProcessAll, kLocalSystem), allow(kProcessAll, kAdministrators)}),
       false},
      {"other entries reordered",
       acl({deny(0x1, kEveryone), allow(kProcessWanted, kInteractive),
            allow(kProcessAll, kAdministrators), allow(kProcessAll, kLocalSystem)}),
       false},
      {"an entry dropped",
       acl({deny(0x1, kEveryone), allow(kProcessWanted, kInteractive),
            allow(kProcessAll, kLocalSystem)}),
       false},
      {"an entry added for someone else",
       acl({deny(0x1, kEveryone), allow(kProcessWanted, kInteractive), allow(kSynchronize, kUsers),
            allow(kProcessAll, kLocalSystem), allow(kProcessAll, kAdministrators)}),
       false},
  };
  const auto prior_entries = parsed(prior);
  for (const auto& c : cases) {
    EXPECT_EQ(aces_preserved(prior_entries, parsed(c.now), Mode::process, kInteractive).ok(),
              c.preserved)
        << c.name;
  }
}

// Even when every other entry matches, a grantee entry that is inherited, or that carries rights
// beyond the wanted ones, fails the check.
TEST(AcesPreserved, ChecksTheGranteesEntriesThemselves) {
  // Hand-made records: parse_acl would already refuse these entries.
  const auto prior = parsed(kDefaultProcessDacl);
  auto now = prior;
  AceRecord inherited{0, kInherited, kProcessWanted, kInteractive,
                      allow(kProcessWanted, kInteractive, kInherited)};
  now.insert(now.begin(), inherited);
  EXPECT_FALSE(aces_preserved(prior, now, Mode::process, kInteractive).ok());

  now = prior;
  AceRecord too_much{0, 0, kProcessWanted | kProcessVmRead, kInteractive,
                     allow(kProcessWanted | kProcessVmRead, kInteractive)};
  now.insert(now.begin(), too_much);
  EXPECT_FALSE(aces_preserved(prior, now, Mode::process, kInteractive).ok());
}

// A process DACL that already gave the grantee the rights passes unchanged. The token DACL without
// the grantee passes only once the grantee gains query, and fails when left unchanged.
TEST(AcesPreserved, AGranteeThatHadTheRightsKeepsThem) {
  const auto prior =
      parsed(acl({allow(kSynchronize, kInteractive), allow(kQueryLimited, kInteractive),
                  allow(kProcessAll, kLocalSystem)}));
  EXPECT_TRUE(aces_preserved(prior, prior, Mode::process, kInteractive).ok());
  const auto token_prior = parsed(acl({allow(0xF01FF, kLocalSystem)}), Mode::token);
  const auto token_now =
      parsed(acl({allow(kTokenQuery, kInteractive), allow(0xF01FF, kLocalSystem)}), Mode::token);
  EXPECT_TRUE(aces_preserved(token_prior, token_now, Mode::token, kInteractive).ok());
  EXPECT_FALSE(aces_preserved(token_prior, token_prior, Mode::token, kInteractive).ok());
}

// The length is 8 plus 4 per sub-authority, with at most 15 sub-authorities: 15 gives 8 + 60 = 68,
// and 16 gives 0. A wrong revision or a truncated SID also gives 0.
TEST(Sids, ValidLengths) {
  EXPECT_EQ(valid_sid_length(kLocalSystem), 12u);
  EXPECT_EQ(valid_sid_length(sid(5, {})), 8u);
  EXPECT_EQ(valid_sid_length(sid(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})), 68u);
  EXPECT_EQ(valid_sid_length(sid(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})), 0u);
  Bytes revision_two = kLocalSystem;
  revision_two[0] = 2;
  EXPECT_EQ(valid_sid_length(revision_two), 0u);
  Bytes cut = kAdministrators;
  cut.pop_back();
  EXPECT_EQ(valid_sid_length(cut), 0u);
  // Only the valid-length prefix is copied, so the two trailing bytes are dropped; an input too
  // short to hold a SID is refused.
  auto copy = copy_sid_bytes(Bytes{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0, 0xEE, 0xEE});
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(*copy, kLocalSystem);
  EXPECT_FALSE(copy_sid_bytes(Bytes{1, 1, 0}).ok());
}

// The process mode's forbidden_for_others is the complement of its wanted 0x00101000, and
// forbidden_inherited_deny is the top four bits plus the wanted bits. The token mode follows the
// same pattern around 0x8.
TEST(Modes, Rights) {
  EXPECT_EQ(rights_of(Mode::process).wanted, 0x00101000u);
  EXPECT_EQ(rights_of(Mode::process).forbidden_for_others, 0xFFEFEFFFu);
  EXPECT_EQ(rights_of(Mode::process).forbidden_inherited_deny, 0xF0101000u);
  EXPECT_EQ(rights_of(Mode::token).wanted, 0x8u);
  EXPECT_EQ(rights_of(Mode::token).forbidden_for_others, 0xFFFFFFF7u);
  EXPECT_EQ(rights_of(Mode::token).forbidden_inherited_deny, 0xF0000008u);
}

}  // namespace
}  // namespace managed_v3::identity::current_query_access
