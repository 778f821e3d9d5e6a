/*
 * Builds the attribute list in two calls: the first, with no buffer, reports the size, and then
 * storage of 64-bit words is allocated and initialised in place. The list pointer points into
 * storage_, so a move hands over both together, and release deletes the list before the storage is
 * freed.
 */
#include "common/win/attribute_list.h"

#include <utility>

namespace common::win {

Result<AttributeList, DWORD> AttributeList::create(DWORD count) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
  // Only the size reported by this first call matters; its return value is not checked.
  if (size == 0) return fail(::GetLastError());
  AttributeList list;
  // Rounds the byte size up to whole 8-byte words: 48 bytes take 6 words, and 49 take 7.
  list.storage_.assign((size + 7) / 8, 0);
  auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage_.data());
  // If this call fails, list_ stays null, so release never deletes a list that was not
  // initialised.
  if (!::InitializeProcThreadAttributeList(raw, count, 0, &size)) return fail(::GetLastError());
  list.list_ = raw;
  return list;
}

AttributeList::AttributeList(AttributeList&& other) noexcept
    : storage_(std::move(other.storage_)), list_(std::exchange(other.list_, nullptr)) {}

AttributeList& AttributeList::operator=(AttributeList&& other) noexcept {
  if (this != &other) {
    release();
    storage_ = std::move(other.storage_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}

AttributeList::~AttributeList() {
  release();
}

DWORD AttributeList::update(DWORD_PTR attribute, void* value, SIZE_T size) {
  if (::UpdateProcThreadAttribute(list_, 0, attribute, value, size, nullptr, nullptr)) return 0;
  return ::GetLastError();
}

void AttributeList::release() {
  if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  list_ = nullptr;
}

}  // namespace common::win
