/*
 * Each override drops its arguments and returns a failure made by refused(), so access denied is
 * the only Windows code a caller can get back. Because create_file never yields a handle, the
 * handle-taking methods and close have nothing real to act on; they fail, or do nothing, whatever
 * handle they are given.
 */
#pragma once
// A file system for tests of code that must not touch files: every call fails with access
// denied. It stands in the System of the service steps' tests.

#include "txn/sys/file_system.h"
#include "txn/sys/win32_error.h"

namespace txn::fake {

class UnusedFileSystem final : public sys::FileSystem {
  // Makes a new access-denied error through win32_error on each call, so every method reports the
  // same code.
  static common::IoError refused() { return sys::win32_error(sys::kErrorAccessDenied); }

 public:
  // The open fails too, so this file system never hands out a FileHandle.
  common::IoResult<sys::FileHandle> create_file(const sys::Path&, std::uint32_t, std::uint32_t,
                                                std::uint32_t, std::uint32_t) override {
    return common::fail(refused());
  }
  common::IoResult<sys::FileIdInfo> file_id_info(const sys::FileHandle&) override {
    return common::fail(refused());
  }
  common::IoResult<std::uint32_t> attributes(const sys::FileHandle&) override {
    return common::fail(refused());
  }
  common::IoResult<std::uint64_t> file_size(const sys::FileHandle&) override {
    return common::fail(refused());
  }
  common::IoResult<sys::Path> final_path(const sys::FileHandle&) override {
    return common::fail(refused());
  }
  common::IoResult<void> set_disposition(const sys::FileHandle&, std::uint32_t) override {
    return common::fail(refused());
  }
  common::IoResult<void> set_rename(const sys::FileHandle&, const sys::Path&,
                                    std::uint32_t) override {
    return common::fail(refused());
  }
  common::IoResult<void> write_all(const sys::FileHandle&, std::span<const std::uint8_t>) override {
    return common::fail(refused());
  }
  common::IoResult<std::vector<std::uint8_t>> read_all(const sys::FileHandle&,
                                                       std::uint64_t) override {
    return common::fail(refused());
  }
  common::IoResult<void> flush(const sys::FileHandle&) override { return common::fail(refused()); }
  common::IoResult<sys::Owner> owner(const sys::FileHandle&) override {
    return common::fail(refused());
  }
  common::IoResult<void> create_hard_link(const sys::Path&, const sys::Path&) override {
    return common::fail(refused());
  }
  common::IoResult<void> move_file(const sys::Path&, const std::optional<sys::Path>&,
                                   std::uint32_t) override {
    return common::fail(refused());
  }
  common::IoResult<void> create_directory(const sys::Path&,
                                          const std::optional<std::u16string>&) override {
    return common::fail(refused());
  }
  // A listing also fails rather than returning an empty list, so code that would walk a folder
  // stops at once with the error.
  common::IoResult<std::vector<sys::ListItem>> list_directory(const sys::Path&) override {
    return common::fail(refused());
  }
  common::IoResult<sys::Path> volume_path_name(const sys::Path&) override {
    return common::fail(refused());
  }
  common::IoResult<std::uint32_t> volume_flags(const sys::Path&) override {
    return common::fail(refused());
  }
  common::IoResult<void> flush_volume_device(char16_t) override { return common::fail(refused()); }
  common::IoResult<sys::Path> full_path(const sys::Path&) override {
    return common::fail(refused());
  }

 protected:
  // No handle is ever handed out, so there is nothing to close.
  void close(std::uintptr_t) override {}
};

}  // namespace txn::fake
