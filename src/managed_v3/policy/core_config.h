#pragma once
// The core's configuration file "managed.yaml", rendered from a validated specification, the
// generation's controller port and its secret. Everything else in the file is built in.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "managed_v3/policy/document_writer.h"
#include "managed_v3/protocol/error_code.h"
#include "managed_v3/protocol/spec.h"

namespace managed_v3::policy {

// The whole document, or invalid_managed_spec when it cannot be written (a text that is not
// valid UTF-8); never a partial text. The specification is not checked again.
common::Result<std::string, ErrorCode> render_core_config(const ManagedRuntimeSpec& spec,
                                                          std::uint16_t controller_port,
                                                          std::string_view secret);

// The whole document written to any writer, top-level keys in their fixed order.
void write_core_config(DocumentWriter& writer, const ManagedRuntimeSpec& spec,
                       std::uint16_t controller_port, std::string_view secret);

// The document's sections, in writing order.
void write_external_controller(DocumentWriter& writer, std::uint16_t controller_port);
void write_profile(DocumentWriter& writer);
void write_tun(DocumentWriter& writer, bool enable);
void write_dns(DocumentWriter& writer);
void write_nameserver_policy(DocumentWriter& writer);
void write_proxies(DocumentWriter& writer, const ManagedRuntimeSpec& spec);
void write_proxy_groups(DocumentWriter& writer, const ManagedRuntimeSpec& spec);
void write_rules(DocumentWriter& writer);

}  // namespace managed_v3::policy
