// Holder queries: the Restart Manager call sequence for one file, the naming of each holder, and
// every way the query fails (with the session ended whenever it was started).

#include "txn/fs/holders.h"

#include <gtest/gtest.h>

#include "tests/txn/fake/fake_restart_manager.h"
#include "txn/sys/win32_error.h"

namespace txn::fs {
namespace {

using fake::FakeRestartManager;
using Calls = std::vector<std::string>;

// The registered path; every expected call list below names it exactly as given.
const sys::Path kFile = u"C:\\Apps\\Z\\zelvor-client.exe";

TEST(QueryHolders, AFileNobodyHoldsHasNoHolders) {
  FakeRestartManager rm;
  auto holders = query_holders(rm, kFile);
  ASSERT_TRUE(holders);
  EXPECT_TRUE(holders->empty());
  // A query is one session: start, register the file, a list with no room to learn the count, and
  // end.
  EXPECT_EQ(rm.calls(),
            (Calls{"start", "register C:\\Apps\\Z\\zelvor-client.exe", "list 0", "end"}));
  EXPECT_EQ(rm.open_sessions(), 0u);
}

TEST(QueryHolders, NamesEveryHolderByTheLastComponentOfItsImage) {
  FakeRestartManager rm;
  // With four holders, the second list asks with room for four, and then one image lookup follows
  // per process id, in the listed order.
  rm.holders[kFile] = {40, 41, 42, 43};
  // Each name is the text after the last backslash or forward slash, or the whole image when it
  // has neither.
  rm.images = {{40, u"C:\\Windows\\explorer.exe"},
               {41, u"C:/tools/editor.exe"},
               {42, u"bare.exe"},
               {43, u"C:\\x\\odd" + std::u16string(1, char16_t(0xD800)) + u".exe"}};
  auto holders = query_holders(rm, kFile);
  ASSERT_TRUE(holders);
  EXPECT_EQ(*holders, (std::vector<Holder>{{40, "explorer.exe"},
                                           {41, "editor.exe"},
                                           {42, "bare.exe"},
                                           {43, "odd\xEF\xBF\xBD.exe"}}));
  EXPECT_EQ(rm.calls(), (Calls{"start", "register C:\\Apps\\Z\\zelvor-client.exe", "list 0",
                               "list 4", "image 40", "image 41", "image 42", "image 43", "end"}));
}

TEST(QueryHolders, EachFailureGivesItsCodeAndEndsTheSession) {
  struct Case {
    const char* what;
    void (*arrange)(FakeRestartManager&);
    std::uint32_t code;
    Calls calls;
  };
  // Each case starts from one holder, 41. A start failure has no end, since no session exists;
  // every later failure still ends the session.
  const Case cases[] = {
      {"start fails", [](FakeRestartManager& rm) { rm.start_error = 5; }, 5, {"start"}},
      {"register fails",
       [](FakeRestartManager& rm) { rm.register_error = 87; },
       87,
       {"start", "register C:\\Apps\\Z\\zelvor-client.exe", "end"}},
      {"first list fails",
       [](FakeRestartManager& rm) { rm.list_errors = {5}; },
       5,
       {"start", "register C:\\Apps\\Z\\zelvor-client.exe", "list 0", "end"}},
      {"a process appears between the lists",
       [](FakeRestartManager& rm) {
         // The second list sees a new process, 77, and the query fails with more data rather than
         // listing again.
         rm.newcomers = {{}, {77}};
       },
       sys::kErrorMoreData,
       {"start", "register C:\\Apps\\Z\\zelvor-client.exe", "list 0", "list 1", "end"}},
      {"second list fails otherwise",
       [](FakeRestartManager& rm) {
         // The zero entry lets the first list pass, so only the second list returns 6.
         rm.list_errors = {0, 6};
       },
       6,
       {"start", "register C:\\Apps\\Z\\zelvor-client.exe", "list 0", "list 1", "end"}},
      {"a holder exits before it is opened",
       [](FakeRestartManager& rm) { rm.images.erase(41); },
       sys::kErrorInvalidParameter,
       {"start", "register C:\\Apps\\Z\\zelvor-client.exe", "list 0", "list 1", "image 41", "end"}},
      {"the image cannot be read",
       [](FakeRestartManager& rm) { rm.image_errors[41] = 5; },
       5,
       {"start", "register C:\\Apps\\Z\\zelvor-client.exe", "list 0", "list 1", "image 41", "end"}},
      {"only the end fails",
       [](FakeRestartManager& rm) { rm.end_error = 6; },
       6,
       {"start", "register C:\\Apps\\Z\\zelvor-client.exe", "list 0", "list 1", "image 41", "end"}},
      {"an earlier failure outranks the end's",
       [](FakeRestartManager& rm) {
         // With both register and end failing, the register code is returned and the end's is
         // dropped.
         rm.register_error = 87;
         rm.end_error = 6;
       },
       87,
       {"start", "register C:\\Apps\\Z\\zelvor-client.exe", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRestartManager rm;
    rm.holders[kFile] = {41};
    rm.images[41] = u"C:\\held.exe";
    // arrange runs after the shared setup, so a case can undo part of it, as erasing image 41
    // does.
    c.arrange(rm);
    auto holders = query_holders(rm, kFile);
    ASSERT_FALSE(holders);
    EXPECT_EQ(holders.error(), c.code);
    EXPECT_EQ(rm.calls(), c.calls);
    EXPECT_EQ(rm.open_sessions(), 0u);
  }
}

TEST(QueryHolders, AnEmbeddedNulFailsWithoutAskingTheRestartManager) {
  FakeRestartManager rm;
  using namespace std::string_literals;
  // The s literal keeps the NUL inside the string; a plain literal would end at it.
  auto holders = query_holders(rm, u"C:\\a\0b"s);
  ASSERT_FALSE(holders);
  EXPECT_EQ(holders.error(), sys::kErrorInvalidParameter);
  // Rejected before start, so no session is opened.
  EXPECT_TRUE(rm.calls().empty());
}

}  // namespace
}  // namespace txn::fs
