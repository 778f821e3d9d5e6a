// The path orderings: folders made parents first, removed deepest first, and the service-owned
// names as the disk spells them.

#include "txn/plan/orderings.h"

#include <gtest/gtest.h>

#include "txn/engine/service_data_dirs.h"
#include "txn/model/path_order.h"

namespace txn::plan {
namespace {

using model::Op;

// Only MkDir depth counts, measured by the number of backslashes: "a" and "b" are 0, "a\b" is 1,
// "a\b\c" is 2. The sort is stable, so "a" stays ahead of "b".
TEST(SortOpsByDepth, MakesParentsFirstAndKeepsEqualDepthsInOrder) {
  std::vector<Op> ops = {
      {Op::MkDir{0, "a"}}, {Op::MkDir{1, "a\\b\\c"}}, {Op::MkDir{2, "b"}}, {Op::MkDir{3, "a\\b"}}};
  sort_ops_by_depth(ops);
  std::vector<std::string> rels;
  for (const Op& op : ops) rels.push_back(op.rel());
  EXPECT_EQ(rels, (std::vector<std::string>{"a", "b", "a\\b", "a\\b\\c"}));

  // Other operations count as depth 0 and a "/" is no separator.
  std::vector<Op> mixed = {
      {Op::MkDir{0, "x\\y"}}, {Op::Add{1, "p\\q\\r", {}}}, {Op::MkDir{2, "s/t"}}};
  // The Add "p\q\r" and the MkDir "s/t" both count as depth 0 and keep their input order. "x\y" is
  // depth 1, so it moves to the end.
  sort_ops_by_depth(mixed);
  EXPECT_EQ(mixed[0].rel(), "p\\q\\r");
  EXPECT_EQ(mixed[1].rel(), "s/t");
  EXPECT_EQ(mixed[2].rel(), "x\\y");
}

// Depths are 2, 1, 0, 0, 0. Ties keep input order, and "a/b/c" counts as depth 0.
TEST(SortPathsDeepestFirst, PutsChildrenBeforeTheirParents) {
  std::vector<std::string> paths = {"x", "x\\y\\z", "w\\v", "q", "a/b/c"};
  model::sort_paths_deepest_first(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"x\\y\\z", "w\\v", "x", "q", "a/b/c"}));
}

// Returns the map's keys that match the given names when case is ignored, spelled as the map
// spells them. An empty name list matches nothing.
TEST(LookupIgnoreCase, GivesTheNamesAsTheMapSpellsThem) {
  const ScanMap root = {{"SERVICE-LOGS", {}}, {"other", {}}};
  EXPECT_EQ(lookup_ignore_case(engine::service_data_dirs().value(), root),
            (std::vector<std::string>{"SERVICE-LOGS"}));
  const ScanMap both = {{".Zelvor-Service-V3", {}}, {"service-logs", {}}};
  EXPECT_EQ(lookup_ignore_case(engine::service_data_dirs().value(), both),
            (std::vector<std::string>{".Zelvor-Service-V3", "service-logs"}));
  EXPECT_TRUE(lookup_ignore_case({}, both).empty());
  EXPECT_EQ(engine::service_data_dirs().value(),
            (std::vector<std::string>{".zelvor-service-v3", "service-logs"}));
}

}  // namespace
}  // namespace txn::plan
