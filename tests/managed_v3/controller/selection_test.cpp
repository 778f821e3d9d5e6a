/*
 * Tests selection and readiness against a scripted core. selection_body escapes the node name.
 * select_node sends PUT /proxies/GLOBAL and then reads the selection back, and fails if the
 * read-back names another node. read_selection refuses foreign, empty or over-deep answers.
 * confirm_ready reads /version, then /configs, then selects. Each check that fails stops the
 * sequence before the next request is sent.
 */
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "managed_v3/controller/readiness.h"
#include "managed_v3/controller/selection.h"

namespace {

using namespace managed_v3::controller;
using namespace managed_v3::controller::testing;

TEST(SelectionBody, EscapesQuotesAndBackslashesOnly) {
  EXPECT_EQ(selection_body("alpha"), R"({"name":"alpha"})");
  // Only the quote and the backslash gain a backslash; the slash and the bytes of é pass through
  // unchanged.
  EXPECT_EQ(selection_body(R"(a"b\c/é)"), R"({"name":"a\"b\\c/é"})");
}

class Selection : public CoreFixture {};

// A core that keeps what was selected and reports it back.
ScriptedCore::Router selecting_core(std::string& now) {
  // On PUT the name lies between the first `:"` and the closing `"}`. For {"name":"be\"ta"} that
  // gives be\"ta; each backslash is dropped and the character after it kept, giving be"ta. Every
  // other request reports the kept name, escaped again. `now` is held by reference and must
  // outlive the router.
  return [&now](const SeenRequest& r) -> ServerScript {
    if (r.line == "PUT /proxies/GLOBAL") {
      const auto start = r.body.find(":\"") + 2;
      now = r.body.substr(start, r.body.size() - start - 2);
      std::string unescaped;
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i] == '\\') ++i;
        if (i < now.size()) unescaped.push_back(now[i]);
      }
      now = unescaped;
      return status_answer(204);
    }
    std::string escaped;
    for (char c : now) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    return ok_answer(R"({"type":"Selector","now":")" + escaped + R"(","all":[]})");
  };
}

TEST_F(Selection, SelectsAndReadsBack) {
  std::string now = "alpha";
  core_.route(selecting_core(now));
  // The handle knows a node whose name contains a quote, so the PUT body must carry it escaped.
  const auto& h = handle({"alpha", R"(be"ta)"});
  EXPECT_EQ(text_of(run(select_node(h, R"(be"ta)"))), "ok");
  EXPECT_EQ(core_.lines(),
            (std::vector<std::string>{"PUT /proxies/GLOBAL", "GET /proxies/GLOBAL"}));
  EXPECT_EQ(core_.requests()[0].body, R"({"name":"be\"ta"})");
  EXPECT_EQ(now, R"(be"ta)");
}

TEST_F(Selection, UnknownNameSendsNothing) {
  std::string now = "alpha";
  core_.route(selecting_core(now));
  const auto& h = handle();
  EXPECT_EQ(text_of(run(select_node(h, "delta"))), "controller_failed");
  // No connection was accepted, so the name is checked against the handle's nodes before any
  // request.
  EXPECT_EQ(core_.accepted(), 0u);
}

TEST_F(Selection, ReadBackMustNameTheSelectedNode) {
  core_.route([](const SeenRequest& r) {
    // The PUT succeeds, but the read-back reports beta instead of alpha, so the selection is not
    // confirmed.
    return r.line == "PUT /proxies/GLOBAL" ? status_answer(204) : ok_answer(R"({"now":"beta"})");
  });
  const auto& h = handle();
  EXPECT_EQ(text_of(run(select_node(h, "alpha"))), "controller_failed");
}

TEST_F(Selection, ReadSelectionRefusesForeignAndMalformedAnswers) {
  std::string answer;
  core_.route([&answer](const SeenRequest&) { return ok_answer(answer); });
  const auto& h = handle();
  // DIRECT is not one of the handle's nodes, so the answer counts as foreign.
  answer = R"({"now":"DIRECT"})";
  EXPECT_EQ(text_of(run(read_selection(h))), "controller_failed");
  // Seventeen nested arrays are rejected as invalid_frame rather than as a plain controller
  // failure.
  answer = std::string(17, '[') + std::string(17, ']');
  EXPECT_EQ(text_of(run(read_selection(h))), "invalid_frame");
  answer = "";
  EXPECT_EQ(text_of(run(read_selection(h))), "controller_failed");
  answer = R"({"now":"gamma"})";
  auto now = run(read_selection(h));
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, "gamma");
}

TEST_F(Selection, PutAnswerIsReadWithinItsLimit) {
  core_.route([](const SeenRequest& r) {
    // A 4097-byte PUT answer is one byte past SelectNode's 4096-byte limit, so the read fails
    // before the read-back.
    return r.line == "PUT /proxies/GLOBAL" ? ok_answer(std::string(4097, ' '))
                                           : ok_answer(R"({"now":"alpha"})");
  });
  const auto& h = handle();
  EXPECT_EQ(text_of(run(select_node(h, "alpha"))), "controller_failed");
}

TEST_F(Selection, SelectionOfAThousandLongNamesIsReadBack) {
  // GLOBAL lists every node: 1024 names of 1024 bytes are far beyond 64 KiB.
  std::vector<std::string> names;
  std::string all;
  for (int i = 0; i < 1024; ++i) {
    // The index is padded with n to 1024 bytes, so 5 becomes "5" followed by 1023 n. The names are
    // distinct and each is exactly 1024 bytes long.
    std::string name = std::to_string(i) + std::string(1024 - std::to_string(i).size(), 'n');
    all += (i ? ",\"" : "\"") + name + "\"";
    names.push_back(std::move(name));
  }
  const std::string selected = names[5];
  const std::string body = R"({"type":"Selector","now":")" + selected + R"(","all":[)" + all + "]}";
  // The read-back must exceed 1 MiB to show that it is not held to a small limit. At about 1.05
  // MiB it stays under ReadSelection's 2 MiB limit.
  ASSERT_GT(body.size(), 1024u * 1024u);
  core_.route([&](const SeenRequest& r) {
    return r.line == "PUT /proxies/GLOBAL" ? status_answer(204) : ok_answer(body);
  });
  const auto& h = handle(names);
  EXPECT_EQ(text_of(run(select_node(h, selected))), "ok");
}

class Readiness : public CoreFixture {
 protected:
  static std::string config(const std::string& mode, bool tun) {
    return R"({"port":0,"socks-port":0,"redir-port":0,"tproxy-port":0,"mixed-port":7897,)"
           R"("allow-lan":false,"bind-address":"127.0.0.1","mode":")" +
           mode + R"(","ipv6":false,"tun":{"enable":)" + (tun ? "true" : "false") +
           R"(,"stack":"gVisor","auto-route":true,"strict-route":true,)"
           R"("auto-detect-interface":true,"dns-hijack":["any:53"]}})";
  }

  // The answers are kept in members so that the router, through `this`, and later routers such as
  // the one at 627 can reuse them.
  void serve(std::string version, std::string configs) {
    version_ = std::move(version);
    configs_ = std::move(configs);
    core_.route([this](const SeenRequest& r) -> ServerScript {
      if (r.line == "GET /version") return ok_answer(version_);
      if (r.line == "GET /configs") return ok_answer(configs_);
      if (r.line == "PUT /proxies/GLOBAL") return status_answer(204);
      // Any other request, here GET /proxies/GLOBAL, reports beta as selected.
      return ok_answer(R"({"now":"beta"})");
    });
  }

  std::string version_, configs_;
};

TEST_F(Readiness, ConfirmsVersionConfigurationAndSelection) {
  serve(R"({"version":"v1.19.0"})", config("rule", true));
  const auto& h = handle();
  EXPECT_EQ(text_of(run(confirm_ready(h, "beta", true, true))), "ok");
  EXPECT_EQ(core_.lines(),
            (std::vector<std::string>{"GET /version", "GET /configs", "PUT /proxies/GLOBAL",
                                      "GET /proxies/GLOBAL"}));
}

TEST_F(Readiness, VersionTextBounds) {
  // An acceptable version is 1 to 128 bytes, each between 0x01 and 0x7F; any byte with the high
  // bit set is refused.
  EXPECT_TRUE(is_acceptable_version(std::string(128, 'v')));
  EXPECT_TRUE(is_acceptable_version("\x01"));
  EXPECT_TRUE(is_acceptable_version("\x7F"));
  EXPECT_FALSE(is_acceptable_version(""));
  EXPECT_FALSE(is_acceptable_version(std::string(129, 'v')));
  EXPECT_FALSE(is_acceptable_version("v\xC3\xA9"));
  EXPECT_FALSE(is_acceptable_version("v\x80"));

  serve(R"({"version":""})", config("global", false));
  const auto& h = handle();
  EXPECT_EQ(text_of(run(confirm_ready(h, "beta", false, false))), "controller_failed");
  // An empty version fails right after the first request, so /configs is never read.
  EXPECT_EQ(core_.lines(), std::vector<std::string>{"GET /version"});
}

TEST_F(Readiness, WrongModeStopsBeforeSelecting) {
  serve(R"({"version":"1"})", config("global", false));
  const auto& h = handle();
  EXPECT_EQ(text_of(run(confirm_ready(h, "beta", true, false))), "controller_failed");
  // A configuration whose mode does not match the flags fails after the two reads, and no PUT is
  // sent.
  EXPECT_EQ(core_.lines(), (std::vector<std::string>{"GET /version", "GET /configs"}));
}

TEST_F(Readiness, UnknownNodeFailsAfterTheTwoReads) {
  serve(R"({"version":"1"})", config("global", false));
  const auto& h = handle();
  // The node name is checked only after version and configuration are read, so exactly two
  // requests are sent.
  EXPECT_EQ(text_of(run(confirm_ready(h, "delta", false, false))), "controller_failed");
  EXPECT_EQ(core_.lines(), (std::vector<std::string>{"GET /version", "GET /configs"}));
}

TEST_F(Readiness, CoreGoneAfterVersionIsCancelledAtConfigs) {
  serve(R"({"version":"1"})", config("global", false));
  const auto& h = handle();
  core_.route([this](const SeenRequest& r) -> ServerScript {
    // The process is marked as exited while the version is answered. The next request, /configs,
    // then ends as cancelled for this generation instead of failing.
    process_->running = false;  // exits right after answering
    return ok_answer(version_);
  });
  EXPECT_EQ(text_of(run(confirm_ready(h, "beta", false, false))),
            "controller_generation_cancelled");
}

TEST_F(Readiness, DeepConfigurationIsInvalidFrame) {
  // Over-deep nesting inside tun fails the configuration read as invalid_frame.
  serve(R"({"version":"1"})", R"({"tun":)" + std::string(17, '[') + std::string(17, ']') + "}");
  const auto& h = handle();
  EXPECT_EQ(text_of(run(confirm_ready(h, "beta", false, false))), "invalid_frame");
}

}  // namespace
