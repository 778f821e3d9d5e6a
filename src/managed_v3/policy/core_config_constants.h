#pragma once
// The built-in values of the core's configuration file that no specification changes: the DNS
// resolvers and the fixed rule list.

#include <array>
#include <string_view>

namespace managed_v3::policy::core_config {

// Three public resolvers by IPv4 literal: A is also the DNS-over-TLS resolver, B the second plain
// and the second DNS-over-HTTPS resolver, C the first DNS-over-HTTPS resolver.
inline constexpr std::string_view kResolverA = "1.1.1.1";
inline constexpr std::string_view kResolverB = "8.8.8.8";
inline constexpr std::string_view kResolverC = "9.9.9.9";
// Two public DNS-over-HTTPS services by host name.
inline constexpr std::string_view kDohServiceD = "https://cloudflare-dns.com/dns-query";
inline constexpr std::string_view kDohServiceE = "https://dns.google/dns-query";

// The desktop client's own API, always reached directly.
inline constexpr std::string_view kClientApiHost = "api.zelvor.app";

// The vendor whose sign-in and content services always go through the selected node.
inline constexpr std::array<std::string_view, 7> kVendorHosts = {
    "accounts.quillon.com", "auth.quillon.com", "login.quillon.com", "api.quillon.com",
    "content.quillon.com",  "cdn.quillon.com",  "assets.quillon.com"};
inline constexpr std::array<std::string_view, 4> kVendorSuffixes = {
    "quillon.com", "quillon.net", "quillonusercontent.com", "quillon-static.com"};
inline constexpr std::array<std::string_view, 6> kVendorExecutables = {
    "Quillon.exe",         "QuillonHelper.exe",   "QuillonUpdate.exe",
    "QuillonLauncher.exe", "QuillonRenderer.exe", "QuillonCrashHandler.exe"};

}  // namespace managed_v3::policy::core_config
