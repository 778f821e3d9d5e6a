// The plan from pairs of trees: which operations, in which order, with which spelling, and when
// the plan refuses.

#include "txn/plan/plan.h"

#include <gtest/gtest.h>

#include "txn/engine/service_data_dirs.h"

namespace txn::plan {
namespace {

using model::Op;
using Kind = fs::EntryKind;

// Ids have a zero first field, so each op can be matched by its n.
fs::FileId id(std::uint64_t n) {
  return {0, n};
}
ScanEntry file(std::uint64_t n) {
  return {Kind::file, id(n)};
}
ScanEntry folder(std::uint64_t n) {
  return {Kind::directory, id(n)};
}
ScanEntry reparse(std::uint64_t n) {
  return {Kind::reparse, id(n)};
}

// The service-owned folder names, passed to build_plan as its exclusion list.
std::vector<std::string> excluded() {
  return engine::service_data_dirs().value();
}

// On failure this records the error's rel and returns an empty Plan, so the test goes on and its
// checks fail.
Plan plan_of(const ScanMap& installed, const ScanMap& payload) {
  auto plan = build_plan(installed, payload, excluded());
  EXPECT_TRUE(plan) << plan.error().rel;
  return plan ? std::move(*plan) : Plan{};
}

// uninstall.exe is added first. Folders are made next, parents before children, and the other
// files are added last. Seq numbers follow that final order.
TEST(BuildPlan, AFreshRootGetsEveryFolderMadeAndEveryFileAdded) {
  const ScanMap payload = {{"x", folder(1)},     {"x\\y", folder(2)}, {"a", folder(3)},
                           {"x\\y\\f", file(4)}, {"b.txt", file(5)},  {"uninstall.exe", file(6)}};
  const Plan plan = plan_of({}, payload);
  EXPECT_EQ(plan.ops, (std::vector<Op>{
                          {Op::Add{0, "uninstall.exe", id(6)}},
                          {Op::MkDir{1, "a"}},
                          {Op::MkDir{2, "x"}},
                          {Op::MkDir{3, "x\\y"}},
                          {Op::Add{4, "b.txt", id(5)}},
                          {Op::Add{5, "x\\y\\f", id(4)}},
                      }));
  EXPECT_TRUE(plan.obsolete_dirs.empty());
}

// Reparse points in a payload entry's way are retired first. Then uninstall.exe, then replaces and
// adds in map order, then retirement of files absent from the payload. A matching folder like
// "keep" gives no op. The installed folder "old" has no payload counterpart, so it goes to
// obsolete_dirs rather than becoming an op.
TEST(BuildPlan, ReplacesRetiresAndListsObsoleteFolders) {
  const ScanMap installed = {{"keep", folder(10)},     {"keep\\f", file(11)},
                             {"old", folder(12)},      {"old\\g", file(13)},
                             {"link", reparse(14)},    {"gone.txt", file(15)},
                             {"README.TXT", file(16)}, {"uninstall.exe", file(17)}};
  const ScanMap payload = {{"keep", folder(1)},
                           {"keep\\f", file(2)},
                           {"link", file(3)},
                           {"readme.txt", file(4)},
                           {"UNINSTALL.exe", file(5)}};
  const Plan plan = plan_of(installed, payload);
  EXPECT_EQ(plan.ops, (std::vector<Op>{
                          // A reparse point where a payload entry goes is retired first.
                          {Op::Retire{0, "link", id(14), model::RetireKind::reparse}},
                          {Op::Replace{1, "UNINSTALL.exe", id(17), id(5)}},
                          {Op::Replace{2, "keep\\f", id(11), id(2)}},
                          {Op::Add{3, "link", id(3)}},
                          // A name differing only in case is replaced, with the payload's spelling.
                          {Op::Replace{4, "readme.txt", id(16), id(4)}},
                          {Op::Retire{5, "gone.txt", id(15), model::RetireKind::file}},
                          {Op::Retire{6, "old\\g", id(13), model::RetireKind::file}},
                      }));
  EXPECT_EQ(plan.obsolete_dirs, (std::vector<std::string>{"old"}));
}

// Excluded folders are matched ignoring case, together with everything below them, on both sides,
// so "Service-Logs" and the payload's "service-logs" give no ops at all. "service-logsx" only
// shares a prefix, so it is obsolete.
TEST(BuildPlan, LeavesTheServiceOwnedFoldersAlone) {
  const ScanMap installed = {{".zelvor-service-v3", folder(10)},
                             {".zelvor-service-v3\\generation-0000000000000001", folder(11)},
                             {"Service-Logs", folder(12)},
                             {"Service-Logs\\lifecycle-v3.log", file(13)},
                             {"service-logsx", folder(14)}};
  const ScanMap payload = {{"service-logs", folder(1)}, {"service-logs\\x.log", file(2)}};
  const Plan plan = plan_of(installed, payload);
  EXPECT_TRUE(plan.ops.empty());
  EXPECT_EQ(plan.obsolete_dirs, (std::vector<std::string>{"service-logsx"}));
}

// Folders that appear only as ancestors of a payload file still get a MkDir each, parents first,
// before the file is added.
TEST(BuildPlan, FoldersMissingFromThePayloadMapAreMadeFirst) {
  const ScanMap payload = {{"a\\b\\f", file(1)}};
  const Plan plan = plan_of({}, payload);
  EXPECT_EQ(plan.ops,
            (std::vector<Op>{
                {Op::MkDir{0, "a"}}, {Op::MkDir{1, "a\\b"}}, {Op::Add{2, "a\\b\\f", id(1)}}}));
}

// Each refusal reports a kind and the rel that caused it. A file under a file is reported at the
// parent "a". A bad ancestor is reported at the full rel "con\f". A reparse point is refused in
// the payload, unlike installed ones, which are retired.
TEST(BuildPlan, Refusals) {
  struct Case {
    const char* what;
    ScanMap installed;
    ScanMap payload;
    PlanError error;
  };
  const Case cases[] = {
      {"installed file where the payload has a folder",
       {{"x", file(10)}},
       {{"x", folder(1)}, {"x\\f", file(2)}},
       {PlanError::Kind::mismatch, "x"}},
      {"installed folder where the payload has a file",
       {{"x", folder(10)}},
       {{"x", file(1)}},
       {PlanError::Kind::mismatch, "x"}},
      {"payload reparse point",
       {},
       {{"a", folder(1)}, {"a\\link", reparse(2)}},
       {PlanError::Kind::reparse, "a\\link"}},
      {"payload name outside ASCII",
       {},
       {{"caf\xC3\xA9.txt", file(1)}},
       {PlanError::Kind::non_ascii, "caf\xC3\xA9.txt"}},
      {"payload file under a payload file",
       {},
       {{"a", file(1)}, {"a\\b", file(2)}},
       {PlanError::Kind::mismatch, "a"}},
      {"payload ancestor that breaks the path rule",
       {},
       {{"con\\f", file(1)}},
       {PlanError::Kind::mismatch, "con\\f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = build_plan(c.installed, c.payload, excluded());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.error);
  }
}

// Keys compare with ASCII case folded, so "B" collides with "b" and is not inserted. Iteration
// then gives a, a.txt, A\z, b.
TEST(ScanMapOrder, FoldsAsciiCaseAndPutsFoldersFirst) {
  ScanMap map = {{"b", file(1)}, {"A\\z", file(2)}, {"a", folder(3)}, {"a.txt", file(4)}};
  EXPECT_FALSE(map.emplace("B", file(5)).second);
  std::vector<std::string> keys;
  for (const auto& [key, _] : map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a.txt", "A\\z", "b"}));
}

}  // namespace
}  // namespace txn::plan
