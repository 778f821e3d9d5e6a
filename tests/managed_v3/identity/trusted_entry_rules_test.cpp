/*
 * Tests the per-entry and per-file rules used to judge whether a path's security can be trusted.
 * examine_entry takes one raw access entry, the mask of rights that count as writing at a
 * position, and a predicate naming trusted SIDs, and returns a verdict; write_like_rights supplies
 * that mask, check_file_facts judges attributes and link counts, and sid_length_within measures a
 * SID inside its bytes. Entries and SIDs are built as byte vectors by helpers from
 * security_bytes.h.
 */
#include "managed_v3/identity/trusted_entry_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security_bytes.h"

namespace managed_v3::identity {
namespace {

using namespace test_bytes;

// A SID is trusted only when its bytes equal one of the three fixed SIDs exactly, so examine_entry
// must pass the SID alone, without any bytes after it.
bool trusted(std::span<const std::uint8_t> s) {
  const Bytes b(s.begin(), s.end());
  return b == kLocalSystem || b == kAdministrators || b == kTrustedInstaller;
}

// kFileAddFile and kFileAddSubdirectory are the two bits the drive-root mask lacks, while
// kFileDeleteChild stays in every mask.
constexpr std::uint32_t kFileAddFile = 0x2;
constexpr std::uint32_t kFileAddSubdirectory = 0x4;
constexpr std::uint32_t kFileDeleteChild = 0x40;
constexpr std::uint32_t kFullControl = 0x1F01FF;
constexpr std::uint32_t kReadExecute = 0x1200A9;
constexpr std::uint32_t kGenericAll = 0x10000000;

// An untrusted SID holding any write-like right grants write; trusted SIDs, read-only masks, deny
// entries and audit or alarm types are accepted; inherit-only entries are skipped whatever their
// type; inherited entries still count; object-allow and compound types grant write even with mask
// 0x1.
TEST(EntryRules, DecidesEachEntry) {
  struct Case {
    std::string name;
    Bytes entry;
    TrustPosition position;
    EntryVerdict verdict;
  };
  // The position picks the mask: users adding files or folders is accepted at the root but not at
  // a folder, and deleting children is refused at both.
  const auto folder = TrustPosition::intermediate;
  const auto root = TrustPosition::drive_root;
  const std::vector<Case> cases = {
      {"users add file on a folder", allow(kFileAddFile, kUsers), folder,
       EntryVerdict::grants_write},
      {"users add file on the root", allow(kFileAddFile, kUsers), root, EntryVerdict::accepted},
      {"users add folder on the root", allow(kFileAddSubdirectory, kUsers), root,
       EntryVerdict::accepted},
      {"users delete child on the root", allow(kFileDeleteChild, kUsers), root,
       EntryVerdict::grants_write},
      {"users generic all on a file", allow(kGenericAll, kUsers), TrustPosition::last,
       EntryVerdict::grants_write},
      {"everyone read and execute", allow(kReadExecute, kEveryone), folder, EntryVerdict::accepted},
      {"system full control", allow(kFullControl, kLocalSystem), folder, EntryVerdict::accepted},
      {"administrators full control", allow(kFullControl, kAdministrators), folder,
       EntryVerdict::accepted},
      {"trusted installer full control", allow(kFullControl, kTrustedInstaller), folder,
       EntryVerdict::accepted},
      {"inherit-only creator owner full control",
       allow(kFullControl, kCreatorOwner, kObjectInherit | kContainerInherit | kInheritOnly),
       folder, EntryVerdict::skipped},
      {"inherit-only entry of an unknown type", ace(9, kInheritOnly, kFullControl, kUsers), folder,
       EntryVerdict::skipped},
      {"inherited users full control", allow(kFullControl, kUsers, kInherited), folder,
       EntryVerdict::grants_write},
      {"deny everyone everything", deny(0xFFFFFFFF, kEveryone), folder, EntryVerdict::accepted},
      {"system audit", ace(2, 0, kFullControl, kUsers), folder, EntryVerdict::accepted},
      {"system alarm", ace(3, 0, kFullControl, kUsers), folder, EntryVerdict::accepted},
      {"object allow (type 5)", ace(5, 0, 0x1, kUsers), folder, EntryVerdict::grants_write},
      {"compound (type 4)", ace(4, 0, 0x1, kUsers), folder, EntryVerdict::grants_write},
  };
  for (const auto& c : cases) {
    // The mask comes from write_like_rights, so the cases follow the same position rule the walk
    // uses.
    EXPECT_EQ(examine_entry(c.entry, write_like_rights(c.position), trusted), c.verdict) << c.name;
  }
}

// An allow entry is a 4-byte header with its size at offset 2, a 4-byte mask, then the SID; too
// few bytes for a whole SID makes it unreadable whatever its mask.
TEST(EntryRules, AllowEntryMustHoldAWholeSid) {
  // An allow entry with room for a mask and part of a SID: 12 bytes, even without write rights.
  Bytes twelve = allow(kFileAddFile, kUsers);
  // Twelve bytes keep the header, the mask and only 4 bytes of the SID; the size field is
  // rewritten so the entry claims no more than it holds.
  twelve.resize(12);
  put_u16(twelve, 2, 12);
  EXPECT_EQ(examine_entry(twelve, kWriteLikeRights, trusted), EntryVerdict::unreadable);
  Bytes twelve_read = allow(kReadExecute, kUsers);
  twelve_read.resize(12);
  put_u16(twelve_read, 2, 12);
  // The read-only mask gives the same verdict, so readability does not depend on the rights.
  EXPECT_EQ(examine_entry(twelve_read, kWriteLikeRights, trusted), EntryVerdict::unreadable);

  // Eleven bytes: shorter still, with the size field matching.
  Bytes eleven = twelve;
  eleven.resize(11);
  put_u16(eleven, 2, 11);
  EXPECT_EQ(examine_entry(eleven, kWriteLikeRights, trusted), EntryVerdict::unreadable);

  // 16 bytes whose SID claims two sub-authorities (16 bytes of SID, only 8 present).
  Bytes claims_more = allow(kFileAddFile, kUsers);
  // Sixteen bytes leave 8 for the SID, but its count of two sub-authorities needs 8 plus 2 times
  // 4, that is 16.
  claims_more.resize(16);
  put_u16(claims_more, 2, 16);
  EXPECT_EQ(examine_entry(claims_more, kWriteLikeRights, trusted), EntryVerdict::unreadable);

  // The smallest whole one: a SID without sub-authorities (S-1-5), 16 bytes in all.
  const Bytes smallest = allow(kFileAddFile, sid(5, {}));
  // An 8-byte SID with no sub-authorities after the 8 bytes of header and mask.
  ASSERT_EQ(smallest.size(), 16u);
  // S-1-5 is not trusted, so add-file is write at a folder, but kRootWriteLikeRights lacks that
  // bit and the same entry is accepted.
  EXPECT_EQ(examine_entry(smallest, kWriteLikeRights, trusted), EntryVerdict::grants_write);
  EXPECT_EQ(examine_entry(smallest, kRootWriteLikeRights, trusted), EntryVerdict::accepted);

  // Room after the SID is allowed; the SID compared is the SID alone.
  Bytes padded = allow(kFullControl, kLocalSystem);
  // Four zero bytes follow the SID and the size field grows to match; the SID's own length bounds
  // what is compared, so LocalSystem still matches.
  padded.resize(padded.size() + 4, 0);
  put_u16(padded, 2, static_cast<std::uint32_t>(padded.size()));
  EXPECT_EQ(examine_entry(padded, kWriteLikeRights, trusted), EntryVerdict::accepted);
}

TEST(EntryRules, EntryLongerThanItsBytesIsUnreadable) {
  Bytes entry = allow(kReadExecute, kUsers);
  // The size field claims 4 bytes more than the vector holds.
  put_u16(entry, 2, static_cast<std::uint32_t>(entry.size() + 4));
  EXPECT_EQ(examine_entry(entry, kWriteLikeRights, trusted), EntryVerdict::unreadable);
  // Three bytes are short of even the 4-byte header.
  EXPECT_EQ(examine_entry(Bytes{0, 0, 4}, kWriteLikeRights, trusted), EntryVerdict::unreadable);
}

// The root mask is the others minus 0x6, the add-file and add-subdirectory bits: 0x500D0156 minus
// 0x6 is 0x500D0150. Folders and the last component share one mask.
TEST(EntryRules, WriteLikeRights) {
  EXPECT_EQ(write_like_rights(TrustPosition::drive_root), 0x500D0150u);
  EXPECT_EQ(write_like_rights(TrustPosition::intermediate), 0x500D0156u);
  EXPECT_EQ(write_like_rights(TrustPosition::last), 0x500D0156u);
}

// In these cases 0x10 marks a folder and 0x20 a file, and adding 0x400 is refused as a reparse
// point at every position. A folder passes anywhere whatever its link count; a file passes only as
// the last component with exactly one link, so 0 and 2 both fail, and before the last it is not a
// folder.
TEST(EntryRules, FileFacts) {
  struct Case {
    FileFacts facts;
    TrustPosition position;
    std::optional<TrustKind> kind;
  };
  const Case cases[] = {
      {{0x10, 1}, TrustPosition::drive_root, std::nullopt},
      {{0x10, 1}, TrustPosition::intermediate, std::nullopt},
      {{0x10, 3}, TrustPosition::last, std::nullopt},  // folders need no link check
      {{0x20, 1}, TrustPosition::last, std::nullopt},
      {{0x20, 2}, TrustPosition::last, TrustKind::link_count},
      {{0x20, 0}, TrustPosition::last, TrustKind::link_count},
      {{0x20, 1}, TrustPosition::intermediate, TrustKind::not_a_folder},
      {{0x20, 2}, TrustPosition::intermediate, TrustKind::not_a_folder},
      {{0x410, 1}, TrustPosition::intermediate, TrustKind::reparse_point},
      {{0x410, 1}, TrustPosition::drive_root, TrustKind::reparse_point},
      {{0x420, 1}, TrustPosition::last, TrustKind::reparse_point},
  };
  for (const auto& c : cases) {
    // std::hex stays set, so the link count prints in hex as well.
    EXPECT_EQ(check_file_facts(c.facts, c.position), c.kind)
        << std::hex << c.facts.attributes << " links " << c.facts.link_count;
  }
}

// A SID takes 8 bytes plus 4 per sub-authority: 12 for LocalSystem's one, 32 for
// TrustedInstaller's six.
TEST(EntryRules, SidLengthWithin) {
  EXPECT_EQ(sid_length_within(kLocalSystem), 12u);
  EXPECT_EQ(sid_length_within(kTrustedInstaller), 32u);
  Bytes cut = kAdministrators;
  // One byte short of what the SID's count demands, so no length is returned.
  cut.pop_back();
  EXPECT_FALSE(sid_length_within(cut));
  // Three bytes are short of the 8-byte fixed part.
  EXPECT_FALSE(sid_length_within(Bytes{1, 0, 0}));
}

}  // namespace
}  // namespace managed_v3::identity
