#pragma once
// The end-to-end fixture: an install root laid out as the installer lays it out (the service in
// "resources" with the core's data files, the stand-in core as "zelvor-mihomo.exe" and the
// protocol client as "zelvor-client.exe" in the root), "zelvor_service" registered with Wine's
// service control manager, and the three kinds of peer the tests use: raw pipe ends opened by
// this process, one-request exchanges, and sessions of the installed client program.

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/win/handles.h"
#include "tests/common/win/host_files.h"

namespace e2e {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

using test_support::host_path;
using test_support::read_file;
using test_support::write_file;

// The ids of the running processes with this image name (ASCII case ignored).
std::vector<DWORD> processes_named(std::wstring_view name);
bool terminate_process(DWORD pid);

// Polls `done` every 20 ms until it holds or `limit` has passed.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    ::Sleep(20);
  }
  return true;
}

// C:\zelvor-e2e-<tag>-<pid>, laid out as an install root; removed again at the end.
class InstallRoot {
 public:
  explicit InstallRoot(const std::string& tag);
  ~InstallRoot();
  InstallRoot(const InstallRoot&) = delete;
  InstallRoot& operator=(const InstallRoot&) = delete;

  bool ready() const { return ready_; }
  const std::wstring& path() const { return path_; }
  std::wstring service_exe() const { return path_ + L"\\resources\\zelvor-service.exe"; }
  std::wstring client_exe() const { return path_ + L"\\zelvor-client.exe"; }
  std::string lifecycle_log() const {
    return read_file(path_ + L"\\service-logs\\lifecycle-v3.log");
  }
  // The stand-in core's fault switches (see tests/stand_in_core/faults.h); empty clears them.
  void set_core_faults(const std::string& lines) const;
  // The generation folders in the private store. A released generation's folder is gone at once:
  // the stand-in core has no console host that could keep it as its current folder.
  std::vector<std::wstring> generation_folders() const;
  // The cores running from this root (other tests may run stand-in cores of their own).
  std::vector<DWORD> running_cores() const;

 private:
  std::wstring path_;
  bool ready_ = false;
};

// "zelvor_service" registered (own process, demand start) for the root's service executable.
class Service {
 public:
  explicit Service(const InstallRoot& root);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool registered() const { return service_.valid(); }
  bool start();
  bool stop();
  SERVICE_STATUS_PROCESS query() const;
  bool wait_state(DWORD state, std::chrono::milliseconds limit) const;

 private:
  common::win::ServiceHandle scm_;
  common::win::ServiceHandle service_;
};

std::string frame(std::string_view body);
Json envelope(Json op, std::uint64_t request_id = 1, int protocol = 3);

// A client end of the service pipe opened by this process.
class PipeEnd {
 public:
  // Waits for a free instance; invalid when none came (by default a hang guard: a loaded
  // machine can be slow to offer the next instance).
  static PipeEnd open(std::chrono::milliseconds limit = 30s);
  bool valid() const { return pipe_.valid(); }
  bool write(std::string_view bytes) const;
  // Reads until a whole reply frame or the end of the connection: the reply, or nullopt when
  // the service closed without one.
  std::optional<Json> read_reply() const;
  // The bytes that arrived before the service closed the connection.
  std::string read_to_end() const;
  void close() { pipe_.reset(); }

 private:
  common::win::UniqueHandle pipe_;
};

// One request on a connection of its own, from this process.
std::optional<Json> exchange(const Json& request);

// The installed client program, run as a child with its standard input and output connected.
class ClientSession {
 public:
  explicit ClientSession(const std::wstring& exe);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  bool started() const { return process_.valid(); }
  DWORD pid() const { return pid_; }
  // Sends one command line without waiting for its answer.
  void send(const std::string& line);
  // The next output line; empty when none came in time.
  std::string next_line(std::chrono::milliseconds limit = 30s);
  // Sends a command and returns its reply; nullopt when the answer was not a reply.
  std::optional<Json> reply(const std::string& line);
  // Ends the program and waits for it.
  void end();

 private:
  common::win::UniqueHandle process_;
  DWORD pid_ = 0;
  common::win::UniqueHandle input_;
  common::win::UniqueHandle output_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  bool output_ended_ = false;
};

// The specification of the road: two nodes, "alpha" (trojan) selected and "beta" (ss).
Json two_node_spec();
// The result of a reply: its type, or the error code of an error reply.
std::string result_of(const std::optional<Json>& reply);

}  // namespace e2e
