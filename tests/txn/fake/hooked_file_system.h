#pragma once
// The fake file system seen through hooks, for tests that need another process to act at an
// exact moment: before an open (swap an entry for another with the same name) or on a listing
// (show a name twice, as a case-sensitive folder can). Every call goes to the fake, which owns
// the handles.

#include <functional>

#include "tests/txn/fake/fake_file_system.h"

namespace txn::fake {

class HookedFileSystem final : public sys::FileSystem {
 public:
  explicit HookedFileSystem(fake::FakeFileSystem& inner) : inner_(inner) {}
  // Runs before every open, with the path and the access asked for.
  std::function<void(const sys::Path& path, std::uint32_t access)> before_open;
  // May change every successful listing before it is returned.
  std::function<void(const sys::Path& path, std::vector<sys::ListItem>& items)> after_list;

  common::IoResult<sys::FileHandle> create_file(const sys::Path& path, std::uint32_t access,
                                                std::uint32_t share, std::uint32_t disposition,
                                                std::uint32_t flags) override {
    if (before_open) before_open(path, access);
    return inner_.create_file(path, access, share, disposition, flags);
  }
  common::IoResult<sys::FileIdInfo> file_id_info(const sys::FileHandle& h) override {
    return inner_.file_id_info(h);
  }
  common::IoResult<std::uint32_t> attributes(const sys::FileHandle& h) override {
    return inner_.attributes(h);
  }
  common::IoResult<std::uint64_t> file_size(const sys::FileHandle& h) override {
    return inner_.file_size(h);
  }
  common::IoResult<sys::Path> final_path(const sys::FileHandle& h) override {
    return inner_.final_path(h);
  }
  common::IoResult<void> set_disposition(const sys::FileHandle& h, std::uint32_t flags) override {
    return inner_.set_disposition(h, flags);
  }
  common::IoResult<void> set_rename(const sys::FileHandle& h, const sys::Path& target,
                                    std::uint32_t flags) override {
    return inner_.set_rename(h, target, flags);
  }
  common::IoResult<void> write_all(const sys::FileHandle& h,
                                   std::span<const std::uint8_t> bytes) override {
    return inner_.write_all(h, bytes);
  }
  common::IoResult<std::vector<std::uint8_t>> read_all(const sys::FileHandle& h,
                                                       std::uint64_t limit) override {
    return inner_.read_all(h, limit);
  }
  common::IoResult<void> flush(const sys::FileHandle& h) override { return inner_.flush(h); }
  common::IoResult<sys::Owner> owner(const sys::FileHandle& h) override { return inner_.owner(h); }
  common::IoResult<void> create_hard_link(const sys::Path& link,
                                          const sys::Path& existing) override {
    return inner_.create_hard_link(link, existing);
  }
  common::IoResult<void> move_file(const sys::Path& from, const std::optional<sys::Path>& to,
                                   std::uint32_t flags) override {
    return inner_.move_file(from, to, flags);
  }
  common::IoResult<void> create_directory(const sys::Path& path,
                                          const std::optional<std::u16string>& sddl) override {
    return inner_.create_directory(path, sddl);
  }
  common::IoResult<std::vector<sys::ListItem>> list_directory(const sys::Path& path) override {
    auto items = inner_.list_directory(path);
    if (items && after_list) after_list(path, *items);
    return items;
  }
  common::IoResult<std::vector<sys::ListItem>> list_directory_handle(
      const sys::FileHandle& h) override {
    auto items = inner_.list_directory_handle(h);
    if (items && after_list) {
      auto path = inner_.final_path(h);
      if (path) after_list(path->substr(4), *items);
    }
    return items;
  }
  common::IoResult<sys::Path> volume_path_name(const sys::Path& path) override {
    return inner_.volume_path_name(path);
  }
  common::IoResult<std::uint32_t> volume_flags(const sys::Path& root) override {
    return inner_.volume_flags(root);
  }
  common::IoResult<void> flush_volume_device(char16_t letter) override {
    return inner_.flush_volume_device(letter);
  }
  common::IoResult<sys::Path> full_path(const sys::Path& path) override {
    return inner_.full_path(path);
  }

 protected:
  // Handles belong to the inner file system, which closes them.
  void close(std::uintptr_t) override {}

 private:
  fake::FakeFileSystem& inner_;
};

}  // namespace txn::fake
