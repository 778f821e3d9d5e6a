// zelvor-client.exe for tests and the demo: a small client of the service's managed pipe. It reads
// one command per line from standard input, sends each as one request on a connection of its
// own, and prints one line per reply. Every request that names a state expects the token of the
// latest reply, as a desktop client does.
//
// Commands:
//   capabilities | status | renew | nodes | metrics | close-all
//   apply <lease_ttl_ms> <specification JSON>     stop [owner_op]
//   apply-owner <owner_op> <lease_ttl_ms> <specification JSON>
//   select <node>                                probe <node> <timeout_ms> [target] [priority]
//   close-previous <previous_node> <expected_current_node>
//   raw <request envelope JSON>                  exit
//   mark <text>   (prints "mark <text>": a script feeding the client waits for it)
// Output (one line each): "reply <JSON>", "closed" (no reply), or "error <text>". With --human the
// replies are summarised for reading instead.
//
// Run with "--restore-system-proxy" or "--purge-session-vault" alone, as the installer's removal
// runs the desktop client, it reads no input, prints "maintenance <argument>" and ends with 0.

// clang-format off
#include <windows.h>
// clang-format on

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// Every request opens this pipe anew, and the name must match the one the service listens on.
constexpr const wchar_t* kPipeName = L"\\\\.\\pipe\\zelvor-service-v3";

// Owns the handle for one request, and the destructor closes it, so every return from exchange
// ends the connection.
struct Connection {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  ~Connection() {
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
  }
};

// Makes up to 50 tries while the pipe is busy or not yet created, waiting on it for up to 100 ms
// or sleeping 50 ms between tries. Any other error ends the tries at once. On success the handle
// is left in c.
bool open_pipe(Connection& c, std::string& error) {
  DWORD code = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    c.pipe = ::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (c.pipe != INVALID_HANDLE_VALUE) return true;
    code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY && code != ERROR_FILE_NOT_FOUND) {
      error = "open failed (" + std::to_string(code) + ")";
      return false;
    }
    // WaitNamedPipeW fails at once when no pipe of that name exists, and the sleep keeps that case
    // from spinning.
    if (!::WaitNamedPipeW(kPipeName, 100)) ::Sleep(50);
  }
  // After 50 tries the last error code is reported.
  error = "pipe unavailable (" + std::to_string(code) + ")";
  return false;
}

// One request, one reply: the reply's JSON text, nullopt when the service closed without one.
std::optional<std::string> exchange(const std::string& body, std::string& error) {
  Connection c;
  if (!open_pipe(c, error)) return std::nullopt;
  // A frame is a 4-byte length, least significant byte first, followed by the body: a 300-byte
  // body gets the prefix 2C 01 00 00.
  std::string frame(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  frame += body;
  DWORD written = 0;
  if (!::WriteFile(c.pipe, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) ||
      written != frame.size()) {
    // A failed write leaves error empty, so send_envelope prints "closed" rather than an error.
    return std::nullopt;
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    // Reads until the service closes or a whole frame has arrived, and a zero-byte read counts as
    // a close.
    if (!::ReadFile(c.pipe, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    reply.append(buffer, got);
    if (reply.size() >= 4) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(reply[i])) << (8 * i);
      }
      // The reply is complete once the buffer holds the prefix plus length bytes, and any bytes
      // past that are ignored.
      if (reply.size() >= 4 + static_cast<std::size_t>(length)) {
        return reply.substr(4, length);
      }
    }
  }
  // The service closed before a whole frame arrived, so the caller sees no reply.
  return std::nullopt;
}

class Client {
 public:
  explicit Client(bool human) : human_(human) {}

  // Handles one command line; false to end.
  bool handle(const std::string& line) {
    // The first word picks the command, and the rest of the line, with leading spaces skipped,
    // holds its arguments.
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command.empty()) return true;
    if (command == "exit") return false;
    // The whole line is echoed unchanged, so a script can wait for that exact text.
    if (command == "mark") {
      std::cout << line << std::endl;
      return true;
    }
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::istringstream args(rest);

    Json op;
    if (command == "raw") {
      // The rest of the line goes out as the envelope, with no request id or token added by this
      // client, though its reply still updates the stored token.
      send_envelope(rest);
      return true;
    } else if (command == "capabilities" || command == "status") {
      op = {{"action", command}};
    } else if (command == "apply" || command == "apply-owner") {
      std::optional<std::uint64_t> owner_op;
      if (command == "apply-owner") {
        std::uint64_t value = 0;
        // A missing owner_op leaves value at 0, which is still sent as a number; only apply sends
        // it as null.
        args >> value;
        owner_op = value;
      }
      std::uint32_t lease = 0;
      // A missing lease leaves it at 0.
      args >> lease;
      std::string spec_text;
      // The specification is the rest of the line, so it may contain spaces.
      std::getline(args >> std::ws, spec_text);
      Json spec = Json::parse(spec_text, nullptr, false);
      if (spec.is_discarded()) return fail("the specification is not JSON");
      op = {{"action", "apply_managed"},
            {"expected", state_token()},
            {"spec", spec},
            {"lease_ttl_ms", lease}};
      op["owner_op"] = owner_op ? Json(*owner_op) : Json(nullptr);
    } else if (command == "renew") {
      op = {{"action", "renew"}, {"expected", stop_token()}};
    } else if (command == "stop") {
      std::uint64_t owner_op = 0;
      op = {{"action", "stop"}, {"expected", stop_token()}};
      // The owner_op is sent only when a number follows "stop"; otherwise it is null.
      op["owner_op"] = (args >> owner_op) ? Json(owner_op) : Json(nullptr);
    } else if (command == "nodes") {
      op = {{"action", "read_nodes"}, {"expected", state_token()}};
    } else if (command == "metrics") {
      op = {{"action", "read_metrics"}, {"expected", state_token()}};
    } else if (command == "close-all") {
      op = {{"action", "close_all_connections"}, {"expected", state_token()}};
    } else if (command == "select") {
      std::string node;
      args >> node;
      op = {{"action", "select_node"}, {"expected", state_token()}, {"node", node}};
    } else if (command == "probe") {
      // The defaults stand for trailing arguments the line leaves out, since extraction stops at
      // the first one that is missing.
      std::string node, target = "cloudflare", priority = "catalog";
      std::uint32_t timeout = 5000;
      args >> node >> timeout >> target >> priority;
      op = {{"action", "probe_node"}, {"expected", state_token()}, {"node", node},
            {"target", target},       {"timeout_ms", timeout},     {"priority", priority}};
    } else if (command == "close-previous") {
      std::string previous, current;
      args >> previous >> current;
      op = {{"action", "close_previous_node_connections"},
            {"expected", state_token()},
            {"previous_node", previous},
            {"expected_current_node", current}};
    } else {
      return fail("unknown command " + command);
    }
    // Ids count up from 1 for this client. The status request in token() also takes an id, so the
    // ids seen on commands can skip one.
    Json envelope{{"protocol", 3}, {"request_id", ++request_id_}, {"op", op}};
    send_envelope(envelope.dump());
    return true;
  }

 private:
  bool fail(const std::string& text) {
    std::cout << "error " << text << std::endl;
    return true;
  }

  // The token of the latest reply; a status request fetches one first.
  Json token() {
    // Until a reply has carried a token, one status request is spent to fetch one, and its reply
    // is not printed.
    if (token_.is_null()) {
      std::string error;
      Json envelope{{"protocol", 3}, {"request_id", ++request_id_}, {"op", {{"action", "status"}}}};
      if (auto reply = exchange(envelope.dump(), error)) remember(*reply);
    }
    // If no token came back, a token with an empty instance and zero generation and epoch is sent
    // instead.
    return token_.is_null() ? Json{{"service_instance", ""}, {"generation", 0}, {"intent_epoch", 0}}
                            : token_;
  }
  Json state_token() { return token(); }
  // stop and renew carry only the instance and intent epoch from the token, without the
  // generation.
  Json stop_token() {
    Json t = token();
    return Json{{"service_instance", t["service_instance"]}, {"intent_epoch", t["intent_epoch"]}};
  }

  void remember(const std::string& reply) {
    Json parsed = Json::parse(reply, nullptr, false);
    // Only a reply that parses and carries a token replaces the stored one; otherwise the previous
    // token is kept.
    if (!parsed.is_discarded() && parsed.contains("token")) token_ = parsed["token"];
  }

  void send_envelope(const std::string& body) {
    std::string error;
    auto reply = exchange(body, error);
    // error is set only when the pipe could not be opened, while a failed write or an early close
    // leaves it empty and prints "closed".
    if (!error.empty()) {
      std::cout << "error " << error << std::endl;
      return;
    }
    if (!reply) {
      std::cout << "closed" << std::endl;
      return;
    }
    remember(*reply);
    if (human_) {
      print_human(*reply);
    } else {
      std::cout << "reply " << *reply << std::endl;
    }
  }

  // Null prints as "-", a string prints without quotes, and anything else prints as its JSON text.
  static std::string text(const Json& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
  }

  static void print_status(const Json& s) {
    std::cout << "   lifecycle " << text(s["lifecycle"]) << ", node " << text(s["selected_node"])
              << ", smart split " << text(s["smart_split"]) << ", error " << text(s["error"])
              << ", lease "
              << (s["lease"].is_null() ? "-" : text(s["lease"]["remaining_ms"]) + " ms left")
              << ", generation " << text(s["token"]["generation"]) << ", intent epoch "
              << text(s["token"]["intent_epoch"]) << std::endl;
  }

  void print_human(const std::string& reply) {
    Json r = Json::parse(reply, nullptr, false);
    if (r.is_discarded()) {
      std::cout << "   unreadable reply" << std::endl;
      return;
    }
    const Json& result = r["result"];
    const std::string type = text(result["type"]);
    // The data is held as a copy here and is null when the reply has none.
    const Json& data = result.contains("data") ? result["data"] : Json();
    if (type == "error") {
      std::cout << "   error: " << text(data) << std::endl;
    } else if (type == "status") {
      print_status(data);
    } else if (type == "apply") {
      std::cout << "   apply outcome " << text(data["outcome"]) << ", error " << text(data["error"])
                << std::endl;
      print_status(data["status"]);
    } else if (type == "nodes") {
      for (const auto& node : data["nodes"]) {
        std::cout << "   " << text(node["name"]) << " (" << text(node["kind"]) << "): delay "
                  << (node["delay_ms"].is_null() ? "not measured" : text(node["delay_ms"]) + " ms")
                  << std::endl;
      }
      std::cout << "   selected " << text(data["selected_node"]) << std::endl;
    } else if (type == "probe") {
      std::cout << "   delay " << text(data["delay_ms"]) << " ms" << std::endl;
    } else if (type == "metrics") {
      std::cout << "   traffic up " << text(data["up"]) << " B/s, down " << text(data["down"])
                << " B/s, memory " << text(data["memory"]) << " bytes" << std::endl;
    } else if (type == "capabilities") {
      std::cout << "   protocol " << text(data["protocol"]) << ", schema " << text(data["schema"])
                << ", build " << text(data["build_version"]) << std::endl;
    } else {
      // Any other result type prints only its type name.
      std::cout << "   " << type << std::endl;
    }
  }

  bool human_;
  std::uint64_t request_id_ = 0;
  Json token_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--restore-system-proxy" ||
                    std::string(argv[1]) == "--purge-session-vault")) {
    std::cout << "maintenance " << argv[1] << std::endl;
    return 0;
  }
  // --human is recognised only as the first argument.
  bool human = argc > 1 && std::string(argv[1]) == "--human";
  Client client(human);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Dropping a trailing carriage return makes input with CRLF line ends give the same commands.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // In human mode each command is echoed, cut to 100 characters, except marks, which handle
    // prints itself.
    if (human && !line.starts_with("mark "))
      std::cout << "> " << line.substr(0, 100) << (line.size() > 100 ? " ..." : "") << std::endl;
    // exit ends the loop, and so does the end of input, both with exit code 0.
    if (!client.handle(line)) break;
  }
  return 0;
}
