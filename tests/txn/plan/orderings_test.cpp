// The path orderings: folders made parents first, removed deepest first, and the service-owned
// names as the disk spells them.

#include "txn/plan/orderings.h"

#include <gtest/gtest.h>

#include "txn/engine/service_data_dirs.h"
#include "txn/model/path_order.h"

namespace txn::plan {
namespace {

using model::Op;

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
  sort_ops_by_depth(mixed);
  EXPECT_EQ(mixed[0].rel(), "p\\q\\r");
  EXPECT_EQ(mixed[1].rel(), "s/t");
  EXPECT_EQ(mixed[2].rel(), "x\\y");

  // Equal depths keep the plan's order however many there are.
  std::vector<Op> many;
  std::vector<std::string> parents, children;
  for (std::uint64_t i = 0; i < 32; ++i) {
    const std::string name = "d" + std::to_string(i);
    const std::string rel = i % 2 == 0 ? name : name + "\\c";
    (i % 2 == 0 ? parents : children).push_back(rel);
    many.push_back({Op::MkDir{i, rel}});
  }
  sort_ops_by_depth(many);
  std::vector<std::string> sorted;
  for (const Op& op : many) sorted.push_back(op.rel());
  parents.insert(parents.end(), children.begin(), children.end());
  EXPECT_EQ(sorted, parents);
}

TEST(SortPathsDeepestFirst, PutsChildrenBeforeTheirParents) {
  std::vector<std::string> paths = {"x", "x\\y\\z", "w\\v", "q", "a/b/c"};
  model::sort_paths_deepest_first(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"x\\y\\z", "w\\v", "x", "q", "a/b/c"}));

  // Equal depths keep their order however many there are.
  std::vector<std::string> many, deeper, shallower;
  for (int i = 0; i < 32; ++i) {
    const std::string name = "d" + std::to_string(i);
    many.push_back(i % 2 == 0 ? name : name + "\\c");
    (i % 2 == 0 ? shallower : deeper).push_back(many.back());
  }
  model::sort_paths_deepest_first(many);
  deeper.insert(deeper.end(), shallower.begin(), shallower.end());
  EXPECT_EQ(many, deeper);
}

TEST(LookupIgnoreCase, GivesTheNamesAsTheMapSpellsThem) {
  const auto names = engine::service_data_dirs();
  ASSERT_TRUE(names);
  const ScanMap root = {{"SERVICE-LOGS", {}}, {"other", {}}};
  EXPECT_EQ(lookup_ignore_case(*names, root), (std::vector<std::string>{"SERVICE-LOGS"}));
  const ScanMap both = {{".Zelvor-Service-V3", {}}, {"service-logs", {}}};
  EXPECT_EQ(lookup_ignore_case(*names, both),
            (std::vector<std::string>{".Zelvor-Service-V3", "service-logs"}));
  EXPECT_TRUE(lookup_ignore_case({}, both).empty());
  EXPECT_EQ(*names, (std::vector<std::string>{".zelvor-service-v3", "service-logs"}));
}

}  // namespace
}  // namespace txn::plan
