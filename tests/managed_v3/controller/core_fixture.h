#pragma once
// A fixture for controller operations: a scripted core on loopback, a fake core process whose
// TCP table shows the scripted core's connections as its own, and a handle with given names.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_core_process_view.h"
#include "managed_v3/controller/core_handle.h"
#include "scripted_core.h"

namespace managed_v3::controller::testing {

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    process_->table = [this]() -> common::IoResult<std::vector<TcpRow>> {
      return core_.rows(process_->pid);
    };
  }

  const CoreHandle& handle(std::vector<std::string> names = {"alpha", "beta", "gamma"}) {
    auto made =
        CoreHandle::create(core_.port(), process_, std::string(64, 'e'), flag_, std::move(names));
    EXPECT_TRUE(made.ok());
    handle_ = *made;
    return *handle_;
  }

  // Runs one operation to its end on the fixture's scheduler.
  template <class T>
  T run(common::async::Awaitable<T> operation) {
    std::optional<T> result;
    boost::asio::co_spawn(
        io_,
        [&]() -> common::async::Awaitable<void> { result.emplace(co_await std::move(operation)); },
        boost::asio::detached);
    io_.restart();
    while (!result && io_.run_one() > 0) {
    }
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

  boost::asio::io_context io_;
  ScriptedCore core_{io_};
  std::shared_ptr<FakeCoreProcessView> process_ = std::make_shared<FakeCoreProcessView>();
  GenerationFlag flag_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<const CoreHandle> handle_;
};

template <class T>
std::string text_of(const common::IoResult<T>& r) {
  return r.ok() ? "ok" : r.error().text;
}

}  // namespace managed_v3::controller::testing
