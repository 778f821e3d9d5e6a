#pragma once
// The open handles that pin a path: one per component from the drive root down, the named entry
// last, optionally followed by more handles a caller proved against it. Dropping the chain
// closes every handle.

#include <windows.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "common/win/handles.h"

namespace managed_v3::identity {

class HandleChain {
 public:
  HandleChain() = default;
  explicit HandleChain(std::vector<common::win::UniqueHandle> handles)
      : handles_(std::move(handles)) {}

  bool empty() const { return handles_.empty(); }
  std::size_t size() const { return handles_.size(); }
  // The handle at index, or null past the end.
  HANDLE at(std::size_t index) const {
    return index < handles_.size() ? handles_[index].get() : nullptr;
  }
  // The last handle, or null for an empty chain.
  HANDLE back() const { return handles_.empty() ? nullptr : handles_.back().get(); }

  void push_back(common::win::UniqueHandle handle) { handles_.push_back(std::move(handle)); }
  void append(HandleChain&& other) {
    for (auto& handle : other.handles_) handles_.push_back(std::move(handle));
    other.handles_.clear();
  }

 private:
  std::vector<common::win::UniqueHandle> handles_;
};

}  // namespace managed_v3::identity
