#pragma once
// The integrity list with the digests built into this executable.

#include "managed_v3/private_store/integrity.h"

namespace managed_v3::private_store {

IntegrityList builtin_integrity_list();

}  // namespace managed_v3::private_store
