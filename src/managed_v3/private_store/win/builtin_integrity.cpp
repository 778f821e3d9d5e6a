/*
 * Builds the integrity list from the core, Country, geosite and geoip digests compiled into
 * builtin_digests.h, each copied into a string.
 */
#include "managed_v3/private_store/win/builtin_integrity.h"

#include "managed_v3/private_store/builtin_digests.h"

namespace managed_v3::private_store {

IntegrityList builtin_integrity_list() {
  return make_integrity_list(
      std::string(builtin::kCoreSha256), std::string(builtin::kCountryMmdbSha256),
      std::string(builtin::kGeositeSha256), std::string(builtin::kGeoipSha256));
}

}  // namespace managed_v3::private_store
