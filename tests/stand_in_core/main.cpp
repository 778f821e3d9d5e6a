// A stand-in for the proxy core in tests: reads managed.yaml, serves the REST controller on
// 127.0.0.1 itself (so the TCP table shows its own process), checks the bearer secret and
// answers the requests the service sends. Fault switches come from a file beside the executable.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "common/async/asio.h"
#include "faults.h"
#include "tests/yaml_subset/yaml_subset_reader.h"

#include "tests/common/win/start_process.h"
#include "tests/common/win/wide_args.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using common::async::as_tuple_awaitable;
using common::async::Awaitable;
using Json = nlohmann::ordered_json;

// Two passes: the first call only measures the converted length, and the second fills a buffer of
// that size. Empty input returns at once, since a zero length cannot be converted.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Same two-pass conversion as widen, in the other direction.
std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring own_path() {
  // 32768 wide characters hold the longest path Windows allows; the string is then cut to the
  // length the call reports.
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::wstring folder_of(const std::wstring& path) {
  // Both separators count. A bare file name yields "." so that names built on it stay relative.
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// Returns nullopt only when neither the C++ stream nor CreateFileW can open the file. An
// unreadable tail ends the fallback loop quietly.
std::optional<std::string> read_file(const std::wstring& path) {
  std::ifstream in(narrow(path), std::ios::binary);
  if (!in) {
    // The C library may not take UTF-8 names; fall back to the wide API.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string data;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) data.append(buffer, got);
    ::CloseHandle(h);
    return data;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// CREATE_ALWAYS replaces any earlier content. Failures to open or write are ignored.
void write_file(const std::wstring& path, const std::string& data) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
  ::CloseHandle(h);
}

std::uint64_t as_100ns(const FILETIME& t) {
  // FILETIME splits one 64-bit count of 100-ns intervals into two halves, and this joins them
  // back.
  return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

void append_line(const std::wstring& path, const std::string& line) {
  // Opened with only append access, so every write lands at the current end. Shared read and write
  // access lets other handles to the same file stay open meanwhile.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(h);
}

std::uint64_t now_100ns() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  return as_100ns(now);
}

using yaml_subset::YamlNode;

// A key's value of the given kind, or null.
const YamlNode* value_of(const YamlNode& mapping, std::string_view key, YamlNode::Kind kind) {
  // A value of another kind counts as absent, so callers treat a mistyped key like a missing one.
  const YamlNode* value = mapping.find(key);
  return value != nullptr && value->kind == kind ? value : nullptr;
}

std::optional<std::string> text_of(const YamlNode& mapping, std::string_view key) {
  const YamlNode* value = value_of(mapping, key, YamlNode::Kind::text);
  if (value == nullptr) return std::nullopt;
  return value->text;
}

bool as_bool(const YamlNode& mapping, std::string_view key) {
  const YamlNode* value = value_of(mapping, key, YamlNode::Kind::boolean);
  return value != nullptr && value->boolean;
}

std::uint16_t as_port(const YamlNode& mapping, std::string_view key) {
  const YamlNode* value = value_of(mapping, key, YamlNode::Kind::integer);
  // A missing key, a non-integer or anything above 65535 gives port 0.
  return value != nullptr && value->integer <= 65535 ? static_cast<std::uint16_t>(value->integer)
                                                     : 0;
}

std::string rfc3339_now() {
  SYSTEMTIME t;
  ::GetSystemTime(&t);
  char text[40];
  // UTC with milliseconds, the form YYYY-MM-DDTHH:MM:SS.mmmZ; it fits the 40-byte buffer.
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return text;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "a%2Fb" becomes "a/b". A '%' without two characters after it, or followed by no hex digit,
    // is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      try {
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
        i += 2;
        continue;
      } catch (...) {
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// State for one run, shared by reference by every session. history holds one array of delay
// records per proxy from the file. selected starts as GLOBAL's first member.
struct Core {
  stand_in_core::Faults faults;
  std::wstring exe;
  std::string secret;
  std::uint16_t controller_port = 0;
  Json config;
  std::vector<std::string> proxies;  // in the file's order
  std::vector<std::string> group;    // GLOBAL's members
  std::string selected;
  std::map<std::string, Json> history;
  std::vector<stand_in_core::FakeConnection> connections;
  std::uint64_t traffic_up = 100;
};

std::optional<Core> load(const std::wstring& config_path, stand_in_core::Faults faults) {
  const auto text = read_file(config_path);
  if (!text) return std::nullopt;
  // The configuration must be exactly what the service's emitter writes; anything else ends the
  // core before it listens.
  const auto root = yaml_subset::read_yaml_subset(*text);
  if (!root) return std::nullopt;

  Core core;
  core.faults = std::move(faults);
  const auto controller = text_of(*root, "external-controller").value_or("");
  const auto colon = controller.rfind(':');
  // rfind with position 0 tests only the prefix; the port is whatever follows the last colon.
  if (controller.rfind("127.0.0.1:", 0) != 0 || colon == std::string::npos) return std::nullopt;
  try {
    core.controller_port = static_cast<std::uint16_t>(std::stoul(controller.substr(colon + 1)));
  } catch (...) {
    return std::nullopt;
  }
  core.secret = text_of(*root, "secret").value_or("");

  // Used as is when the file has no tun mapping; fault switches can still override it below.
  Json tun = {{"enable", false},      {"device", ""},
              {"stack", "gVisor"},    {"dns-hijack", Json::array()},
              {"auto-route", false},  {"auto-detect-interface", false},
              {"strict-route", false}};
  if (const auto* t = value_of(*root, "tun", YamlNode::Kind::mapping)) {
    tun["enable"] = as_bool(*t, "enable");
    // The core spells its TUN stack "gVisor" whatever case the file used.
    const auto stack = text_of(*t, "stack").value_or("");
    tun["stack"] = stack == "gvisor" ? std::string("gVisor") : stack;
    tun["auto-route"] = as_bool(*t, "auto-route");
    tun["strict-route"] = as_bool(*t, "strict-route");
    tun["auto-detect-interface"] = as_bool(*t, "auto-detect-interface");
    if (const auto* hijack = value_of(*t, "dns-hijack", YamlNode::Kind::sequence))
      for (const auto& entry : hijack->items) tun["dns-hijack"].push_back(entry.text);
  }
  if (core.faults.tun_enable) tun["enable"] = *core.faults.tun_enable;
  if (core.faults.tun_stack) tun["stack"] = *core.faults.tun_stack;

  // The mode from the faults wins over the file's mode, and the file's mode wins over "rule".
  core.config = Json{{"port", as_port(*root, "port")},
                     {"socks-port", as_port(*root, "socks-port")},
                     {"redir-port", as_port(*root, "redir-port")},
                     {"tproxy-port", as_port(*root, "tproxy-port")},
                     {"mixed-port", as_port(*root, "mixed-port")},
                     {"tun", tun},
                     {"allow-lan", as_bool(*root, "allow-lan")},
                     {"bind-address", text_of(*root, "bind-address").value_or("*")},
                     {"mode", core.faults.mode.value_or(text_of(*root, "mode").value_or("rule"))},
                     {"log-level", text_of(*root, "log-level").value_or("info")},
                     {"ipv6", as_bool(*root, "ipv6")}};

  if (const auto* list = value_of(*root, "proxies", YamlNode::Kind::sequence))
    for (const auto& proxy : list->items)
      if (auto name = text_of(proxy, "name")) core.proxies.push_back(*name);
  if (const auto* groups = value_of(*root, "proxy-groups", YamlNode::Kind::sequence))
    for (const auto& group : groups->items)
      if (text_of(group, "name") == "GLOBAL")
        if (const auto* members = value_of(group, "proxies", YamlNode::Kind::sequence))
          for (const auto& m : members->items) core.group.push_back(m.text);
  if (core.group.empty()) return std::nullopt;
  core.selected = core.group.front();
  // Delay probes are answered only for names with a history entry. A GLOBAL member that is not
  // listed under proxies, such as DIRECT, gets 404 when probed.
  for (const auto& name : core.proxies) core.history[name] = Json::array();
  core.connections = core.faults.connections;
  return core;
}

Awaitable<void> sleep_ms(std::uint32_t ms) {
  // as_tuple_awaitable turns a timer error into a value instead of an exception, so the wait just
  // ends.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(as_tuple_awaitable);
}

// The body is copied before the first suspension, so a view of a temporary is fine.
Awaitable<void> respond(tcp::socket& socket, unsigned status, std::string_view body) {
  // Status line as HTTP/1.1. keep_alive(false) marks the connection to close, and shutting down
  // the send side after the write lets the client see the end of the reply. A failed write is not
  // reported.
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body().assign(body.data(), body.size());
  res.prepare_payload();
  co_await http::async_write(socket, res, as_tuple_awaitable);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// A body of lines, one chunk each, until the client goes away.
Awaitable<void> stream_lines(tcp::socket& socket, Core& core, bool memory) {
  // Chunked encoding is written by hand. Each line is its own chunk, preceded by its size in hex:
  // the first traffic line, {"up":100,"down":200} plus newline, is 22 bytes, so its chunk starts
  // with "16".
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto [head_error, n] = co_await asio::async_write(socket, asio::buffer(head), as_tuple_awaitable);
  if (head_error) co_return;
  for (std::uint32_t line = 0;; ++line) {
    std::string text;
    if (memory) {
      // The first memory line reports 0 in use, and each later one 48 MiB plus the line number.
      text = Json{{"inuse", line == 0 ? 0 : 48 * 1024 * 1024 + line}, {"oslimit", 0}}.dump() + "\n";
    } else {
      text =
          Json{{"up", core.traffic_up + line}, {"down", 2 * core.traffic_up + line}}.dump() + "\n";
    }
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    const std::string chunk = size + text + "\r\n";
    auto [error, written] =
        co_await asio::async_write(socket, asio::buffer(chunk), as_tuple_awaitable);
    // The only way out of the loop: a write fails once the client has gone.
    if (error) co_return;
    co_await sleep_ms(200);
  }
}

// Keeps the accepted connection open in a short-lived child after this process exits.
void hold_connection_in_child(tcp::socket& socket, const std::wstring& exe, std::uint32_t ms) {
  // The socket handle is made inheritable and the child is started with inheritance on, so the
  // child holds its own copy of the connection. The connection stays open until that child ends.
  // If the flag cannot be set, no child is started.
  const auto handle = reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle()));
  if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return;
  std::wstring command = L"\"" + exe + L"\" --hold-ms " + std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The child's handles are closed at once; this process does not wait for it.
  if (test_support::create_process(exe.c_str(), command.data(), TRUE, CREATE_NO_WINDOW, nullptr,
                                   nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

Json proxy_entry(const Core& core, const std::string& name) {
  auto it = core.history.find(name);
  return Json{{"name", name},
              {"type", "Vless"},
              {"udp", true},
              {"history", it == core.history.end() ? Json::array() : it->second}};
}

std::string global_group(const Core& core) {
  // A selection fault fixes "now" to its name, whatever a PUT has stored in selected.
  return Json{{"name", "GLOBAL"},
              {"type", "Selector"},
              {"now", core.faults.selection.value_or(core.selected)},
              {"all", core.group},
              {"history", Json::array()}}
      .dump();
}

struct Answer {
  unsigned status = 200;
  std::string body;
};

// Every answer that is not a stream; computed outside any coroutine.
Answer route(Core& core, http::verb method, const std::string& path, const std::string& query,
             const std::string& request_body) {
  // Runs without suspending, so every change it makes to core is done before any other session can
  // run.
  if (method == http::verb::get && path == "/version")
    return {200, R"({"meta":true,"version":"v1.19.0-stand-in"})"};
  if (method == http::verb::get && path == "/configs") return {200, core.config.dump()};
  if (method == http::verb::put && path == "/proxies/GLOBAL") {
    // Parsing without exceptions yields a discarded value on bad JSON. That value is not an
    // object, so it takes the same 400 as a body without a string name.
    const auto body = Json::parse(request_body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return {400, R"({"message":"Body invalid"})"};
    const auto name = body["name"].get<std::string>();
    if (std::find(core.group.begin(), core.group.end(), name) == core.group.end())
      return {400, R"({"message":"Selector update error: proxy not exist"})"};
    core.selected = name;
    return {204, ""};
  }
  if (method == http::verb::get && path == "/proxies/GLOBAL") return {200, global_group(core)};
  if (method == http::verb::get && path == "/proxies") {
    Json all = Json::object();
    for (const auto& name : core.proxies) all[name] = proxy_entry(core, name);
    all["DIRECT"] = Json{{"name", "DIRECT"}, {"type", "Direct"}, {"history", Json::array()}};
    // The group is parsed back from its text, so the list and the single-group route report the
    // same object.
    all["GLOBAL"] = Json::parse(global_group(core));
    return {200, Json{{"proxies", all}}.dump()};
  }
  // "/proxies/" is 9 characters and "/delay" 6, so more than 15 leaves a name of at least one
  // character. "/proxies/a%20b/delay" has 20 characters, yielding substr(9, 5) = "a%20b", decoded
  // to "a b".
  if (method == http::verb::get && path.rfind("/proxies/", 0) == 0 && path.size() > 15 &&
      path.substr(path.size() - 6) == "/delay") {
    const std::string name = percent_decode(path.substr(9, path.size() - 9 - 6));
    // Both "timeout=" and "url=" must appear somewhere in the query; their values are not checked.
    if (!core.history.contains(name) || query.find("timeout=") == std::string::npos ||
        query.find("url=") == std::string::npos)
      return {404, R"({"message":"resource not found"})"};
    // A forced status answers without adding a history record.
    if (core.faults.delay_status != 0)
      return {core.faults.delay_status, R"({"message":"An error occurred"})"};
    core.history[name].push_back(Json{{"time", rfc3339_now()}, {"delay", core.faults.delay_ms}});
    return {200, Json{{"delay", core.faults.delay_ms}}.dump()};
  }
  if (method == http::verb::get && path == "/connections") {
    Json list = Json::array();
    for (const auto& c : core.connections)
      list.push_back(Json{{"id", c.id}, {"chains", c.chains}, {"rule", "Match"}});
    return {200, Json{{"downloadTotal", 0}, {"uploadTotal", 0}, {"connections", list}}.dump()};
  }
  if (method == http::verb::delete_ && path == "/connections") {
    core.connections.clear();
    return {204, ""};
  }
  if (method == http::verb::delete_ && path.rfind("/connections/", 0) == 0) {
    // "/connections/" is 13 characters. The answer is 204 even when no connection has that id.
    const std::string id = percent_decode(path.substr(13));
    std::erase_if(core.connections, [&](const auto& c) { return c.id == id; });
    return {204, ""};
  }
  return {404, R"({"message":"resource not found"})"};
}

// Serves one request per connection. A failed read ends the session without any answer.
Awaitable<void> session(tcp::socket socket, Core& core) {
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [read_error, n] = co_await http::async_read(socket, buffer, req, as_tuple_awaitable);
  if (read_error) co_return;

  const std::string target(req.target());
  // The path ends at the first '?', and everything after it is the query.
  const std::string path = target.substr(0, target.find('?'));
  const std::string query =
      target.find('?') == std::string::npos ? std::string() : target.substr(target.find('?') + 1);

  // Logged before the secret is checked, so refused requests appear in the log as well.
  if (core.faults.log_requests) {
    char line[64];
    std::snprintf(line, sizeof line, "t=%llu pid=%lu ",
                  static_cast<unsigned long long>(now_100ns()), ::GetCurrentProcessId());
    append_line(folder_of(core.exe) + L"\\zelvor-mihomo.requests",
                line + std::string(req.method_string()) + " " + path + "\n");
  }
  // Checked before any fault switch, so the faults below affect only requests with the right
  // secret.
  if (req[http::field::authorization] != "Bearer " + core.secret) {
    co_await respond(socket, 401, R"({"message":"Unauthorized"})");
    co_return;
  }
  // The process exits with code 4 without answering. With a hold time, a child keeps the
  // connection open past that exit.
  if (!core.faults.exit_on_path.empty() && path == core.faults.exit_on_path) {
    if (core.faults.hold_connection_ms > 0)
      hold_connection_in_child(socket, core.exe, core.faults.hold_connection_ms);
    co_await sleep_ms(core.faults.exit_on_path_after_ms);
    ::ExitProcess(4);
  }
  // With no slow_path set, every path is delayed.
  if (core.faults.answer_delay_ms > 0 && path.rfind(core.faults.slow_path, 0) == 0)
    co_await sleep_ms(core.faults.answer_delay_ms);
  if (!core.faults.malformed_path.empty() && path == core.faults.malformed_path) {
    // The trailing comma makes this body invalid JSON.
    co_await respond(socket, 200, R"({"version":"v1","now":"alpha",})");
    co_return;
  }
  if (!core.faults.deep_path.empty() && path == core.faults.deep_path) {
    // The same 17-level nesting that the frame tests show the pipe policy refusing.
    const std::string nested = std::string(17, '[') + std::string(17, ']');
    co_await respond(socket, 200, nested);
    co_return;
  }

  const auto method = req.method();
  // Streams are handled before route, because they keep writing until the client leaves.
  if (method == http::verb::get && path == "/traffic") {
    co_await stream_lines(socket, core, false);
    co_return;
  }
  if (method == http::verb::get && path == "/memory") {
    co_await stream_lines(socket, core, true);
    co_return;
  }
  // The body stays in answer while respond suspends, and respond copies it before its first
  // suspension anyway.
  const Answer answer = route(core, method, path, query, req.body());
  co_await respond(socket, answer.status, answer.body);
}

// Appends "pid=P created=C listening=L" (system time, 100-ns units) to "zelvor-mihomo.starts"
// beside the executable: the benchmarks compare the service's apply time with this start.
void log_start(const std::wstring& exe) {
  // created is when the process began and listening is now, both in the same 100-ns system time,
  // so the gap between them is the time from start to listening.
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return;
  char line[96];
  std::snprintf(line, sizeof line, "pid=%lu created=%llu listening=%llu\n", ::GetCurrentProcessId(),
                static_cast<unsigned long long>(as_100ns(created)),
                static_cast<unsigned long long>(now_100ns()));
  append_line(folder_of(exe) + L"\\zelvor-mihomo.starts", line);
}

// What a standard handle is: "null" for the null device (a character device that is no console,
// reads as ended and takes every byte written), else "console", "char", "pipe", "file", "none" or
// "unknown".
std::string standard_handle_kind(DWORD which) {
  // A null or invalid handle means the process was started without this standard handle.
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  switch (::GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      break;
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "file";
    default:
      return "unknown";
  }
  // Only a character device that is no console gets probed. Input that reads as ended, or output
  // that takes the byte, is taken for the null device.
  if (::GetConsoleMode(handle, &mode)) return "console";
  char byte = 'x';
  DWORD count = 0;
  const bool null_device = which == STD_INPUT_HANDLE
                               ? ::ReadFile(handle, &byte, 1, &count, nullptr) && count == 0
                               : ::WriteFile(handle, &byte, 1, &count, nullptr) && count == 1;
  return null_device ? "null" : "char";
}

// How the core was started, one fact a line: its current folder, each argument, its standard
// handles, its console and whether that has a window. Written to "cache.db" in its home folder (the
// file the real core keeps its cache in, removed with the generation's folder), so that a test can
// read what the service gave it.
std::string launch_facts(int argc, wchar_t** argv) {
  // The buffer of 32768 characters is cut to the length the call reports.
  std::wstring directory(32768, L'\0');
  directory.resize(::GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data()));
  std::string facts = "directory=" + narrow(directory) + "\n";
  for (int i = 1; i < argc; ++i) facts += "argument=" + narrow(argv[i]) + "\n";
  facts += "stdin=" + standard_handle_kind(STD_INPUT_HANDLE) + "\n";
  facts += "stdout=" + standard_handle_kind(STD_OUTPUT_HANDLE) + "\n";
  facts += "stderr=" + standard_handle_kind(STD_ERROR_HANDLE) + "\n";
  // "own" for a console of its own (the one a start without a window gives), "shared" when it is
  // attached to its starter's console, "none" without any.
  DWORD attached[4] = {};
  // Room for four process ids is enough to tell the cases apart. A count of 1 that is this process
  // means a console of its own, and anything more means a shared one.
  const DWORD count = ::GetConsoleProcessList(attached, 4);
  facts += std::string("console=") +
           (count == 0                                             ? "none"
            : count == 1 && attached[0] == ::GetCurrentProcessId() ? "own"
                                                                   : "shared") +
           "\n";
  facts += std::string("console_window=") + (::GetConsoleWindow() != nullptr ? "yes" : "no") + "\n";
  // The closing "end" line shows that the facts were written completely.
  return facts + "end\n";
}

Awaitable<void> serve(Core& core) {
  if (!core.faults.listen_when_file.empty()) {
    // Polls every 10 ms until the named file exists beside the executable, with no time limit.
    const std::wstring file = folder_of(core.exe) + L"\\" + widen(core.faults.listen_when_file);
    while (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) co_await sleep_ms(10);
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), core.controller_port);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  // Any failure to open, bind or listen exits with code 7 before log_start, so such a start leaves
  // no start line.
  if (error) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", core.controller_port);
    ::ExitProcess(7);
  }
  log_start(core.exe);
  for (;;) {
    auto [accept_error, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
    // A failed accept is skipped, and the loop keeps accepting.
    if (accept_error) continue;
    // Sessions run detached and share core by reference. The io_context runs on one thread, so
    // they interleave only where they suspend.
    asio::co_spawn(executor, session(std::move(socket), core), asio::detached);
  }
}

// Exit codes: 0 for normal ends and the helper modes, 9 when the flag file never came, 8 when the
// helper could not be started, 3 for a counted crash, 5 for bad arguments, 6 for an unreadable
// configuration, 7 when the port cannot be opened, 2 from the exit timer and 4 from exit_on_path.
int run(int argc, wchar_t** argv) {
  const std::wstring exe = own_path();
  const std::wstring folder = folder_of(exe);
  // The helper mode that hold_connection_in_child starts: it sleeps for the given milliseconds and
  // exits, and while it sleeps it keeps any handles it inherited.
  if (argc == 3 && std::wstring(argv[1]) == L"--hold-ms") {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  // A core that starts a process of its own only once FILE exists (so that a test decides when),
  // a copy of itself holding for MS milliseconds, and waits for it. At most MS for FILE too.
  if (argc == 5 && std::wstring(argv[1]) == L"--start-when" &&
      std::wstring(argv[3]) == L"--hold-ms") {
    const std::wstring flag = argv[2];
    const DWORD hold = static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10));
    // Polls every 10 ms. Once the waiting reaches the hold time without the file appearing, it
    // gives up with code 9.
    for (DWORD waited = 0; ::GetFileAttributesW(flag.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited += 10) {
      if (waited >= hold) return 9;
      ::Sleep(10);
    }
    std::wstring command = L"\"" + exe + L"\" --hold-ms " + argv[4];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    // The copy is started without handle inheritance, and this process then waits at most the hold
    // time for it.
    if (!test_support::create_process(exe.c_str(), command.data(), FALSE, 0, nullptr, nullptr,
                                      &startup, &started)) {
      return 8;
    }
    ::CloseHandle(started.hThread);
    ::WaitForSingleObject(started.hProcess, hold);
    ::CloseHandle(started.hProcess);
    return 0;
  }

  const auto faults =
      stand_in_core::parse_faults(read_file(folder + L"\\zelvor-mihomo.faults").value_or(""));
  // Counts crashes in a file beside the executable. With crash_times=2 the first start finds no
  // counter (0), writes 1 and exits 3. The second writes 2 and exits 3. The third finds 2 and goes
  // on.
  if (faults.crash_times > 0) {
    const std::wstring counter = folder + L"\\zelvor-mihomo.crashes";
    std::uint32_t crashes = 0;
    try {
      crashes = static_cast<std::uint32_t>(std::stoul(read_file(counter).value_or("0")));
    } catch (...) {
    }
    if (crashes < faults.crash_times) {
      write_file(counter, std::to_string(crashes + 1));
      return 3;
    }
  }

  std::wstring home, config_path;
  // Arguments are read in pairs after the program name. An unpaired last argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::wstring(argv[i]) == L"-d")
      home = argv[i + 1];
    else if (std::wstring(argv[i]) == L"-f")
      config_path = argv[i + 1];
  }
  if (home.empty() || config_path.empty()) {
    std::fprintf(stderr, "usage: zelvor-mihomo -d FOLDER -f CONFIG\n");
    return 5;
  }
  // Written before the configuration is read, so that a start with no configuration reports too.
  write_file(home + L"\\cache.db", launch_facts(argc, argv));
  auto core = load(config_path, faults);
  if (!core) {
    std::fprintf(stderr, "cannot read the configuration\n");
    return 6;
  }
  core->exe = exe;

  // The work guard keeps run from returning when nothing else is queued, for example with
  // never_listen. The process then lives until the exit timer or an outside kill.
  asio::io_context io(1);
  auto guard = asio::make_work_guard(io);
  asio::steady_timer exit_timer(io);
  if (faults.exit_after_ms) {
    exit_timer.expires_after(std::chrono::milliseconds(*faults.exit_after_ms));
    // ExitProcess ends the process from the timer handler, whatever sessions are in progress.
    exit_timer.async_wait([](auto) { ::ExitProcess(2); });
  }
  if (!faults.never_listen) asio::co_spawn(io, serve(*core), asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main() {
  // run receives the command line as wide strings.
  return run_with_wide_args(run, 5);
}
