/*
 * The ChildRunner interface for Win32, with one override that the matching .cpp forwards to the
 * children library.
 */
#pragma once
// txn::sys::ChildRunner over Win32: txn::children::run_child.

#include "txn/sys/child_runner.h"

namespace txn::sys {

class WinChildRunner final : public ChildRunner {
 public:
  children::ChildOutcome run(const Path& program, std::span<const std::u16string> arguments,
                             const Path& working_folder, std::chrono::nanoseconds timeout) override;
};

}  // namespace txn::sys
