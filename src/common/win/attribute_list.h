#pragma once
// A process-thread attribute list for CreateProcessW's extended start-up information, in
// 8-byte-aligned storage of its own and deleted when dropped. Move-only; the values handed to
// update must stay alive until the process is created.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "common/result.h"

namespace common::win {

class AttributeList {
 public:
  // InitializeProcThreadAttributeList sized for `count` attributes; the error is the last error
  // of the call that failed (a size of 0 counts as failed).
  static Result<AttributeList, DWORD> create(DWORD count);

  AttributeList(AttributeList&& other) noexcept;
  AttributeList& operator=(AttributeList&& other) noexcept;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList();

  // UpdateProcThreadAttribute(list, 0, attribute, value, size, none, none); 0 on success, else
  // the last error.
  DWORD update(DWORD_PTR attribute, void* value, SIZE_T size);
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  AttributeList() = default;
  void release();

  std::vector<std::uint64_t> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace common::win
