# cmake -DOUTPUT=<header> -DCORE=<file> -DCOUNTRY_MMDB=<file> -DGEOSITE=<file> -DGEOIP=<file> -P
# Writes the built-in digests header from the SHA-256 of the given files (test builds only).
foreach(var OUTPUT CORE COUNTRY_MMDB GEOSITE GEOIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "write_digests: ${var} is not set")
  endif()
endforeach()
file(SHA256 "${CORE}" core)
file(SHA256 "${COUNTRY_MMDB}" country_mmdb)
file(SHA256 "${GEOSITE}" geosite)
file(SHA256 "${GEOIP}" geoip)
include("${CMAKE_CURRENT_LIST_DIR}/digests_header.cmake")
zelvor_write_digests_header("${OUTPUT}" "${core}" "${country_mmdb}" "${geosite}" "${geoip}")
