#include "service_fixture.h"

#include <tlhelp32.h>

#include <filesystem>

#include "tests/common/win/start_process.h"

#ifndef ZELVOR_SERVICE_EXE
#error "the paths of the built programs must be given"
#endif

namespace e2e {
namespace {

namespace fs = std::filesystem;
using common::win::UniqueHandle;

constexpr const wchar_t* kPipeName = L"\\\\.\\pipe\\zelvor-service-v3";
// Each Service construction deletes whatever is registered under this name before creating its
// own, so one fixture Service at a time owns it.
constexpr const wchar_t* kServiceName = L"zelvor_service";

// Passing FALSE as the fail-if-exists flag lets the copy overwrite a target of the same name.
bool copy_into(const std::string& unix_source, const std::wstring& target) {
  return ::CopyFileW(host_path(unix_source).c_str(), target.c_str(), FALSE) != FALSE;
}

// Compares lengths first, then each character through towlower, so "Zelvor-Mihomo.EXE" equals
// "zelvor-mihomo.exe"; nothing else is normalised, so "C:/x" and "C:\x" differ.
bool same_name(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<DWORD> processes_named(std::wstring_view name) {
  std::vector<DWORD> found;
  // One snapshot of all processes at this moment; a failed snapshot returns an empty list, the
  // same as no match.
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32W entry{};
  // Process32FirstW needs dwSize set to the structure's size before the first call.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (same_name(entry.szExeFile, name)) found.push_back(entry.th32ProcessID);
  }
  return found;
}

// True only when the process could be opened, was terminated with exit code 9 and had ended within
// 10 s.
bool terminate_process(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process || !::TerminateProcess(process.get(), 9)) return false;
  return ::WaitForSingleObject(process.get(), 10000) == WAIT_OBJECT_0;
}

InstallRoot::InstallRoot(const std::string& tag) {
  // The process id keeps parallel test processes apart; contents left by an earlier run with the
  // same tag and id are removed first.
  path_ = L"C:\\zelvor-e2e-" + std::wstring(tag.begin(), tag.end()) + L"-" +
          std::to_wstring(::GetCurrentProcessId());
  // Errors of the removal and creation are ignored; a failure then shows as a failed copy and
  // ready_ false.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  fs::create_directories(path_ + L"\\resources", ignored);
  const std::string data = ZELVOR_STAND_IN_DATA_DIR;
  // The && chain stops at the first failed copy, leaving ready_ false and the later files
  // uncopied.
  ready_ = copy_into(ZELVOR_SERVICE_EXE, service_exe()) &&
           copy_into(ZELVOR_CLIENT_EXE, client_exe()) &&
           copy_into(ZELVOR_STAND_IN_CORE, path_ + L"\\zelvor-mihomo.exe") &&
           copy_into(data + "/Country.mmdb", path_ + L"\\resources\\Country.mmdb") &&
           copy_into(data + "/geosite.dat", path_ + L"\\resources\\geosite.dat") &&
           copy_into(data + "/geoip.dat", path_ + L"\\resources\\geoip.dat");
}

InstallRoot::~InstallRoot() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void InstallRoot::set_core_faults(const std::string& lines) const {
  const std::wstring faults = path_ + L"\\zelvor-mihomo.faults";
  // The result of DeleteFileW is not checked, so clearing faults that were never set is harmless.
  if (lines.empty()) {
    ::DeleteFileW(faults.c_str());
  } else {
    write_file(faults, lines);
  }
}

std::vector<std::wstring> InstallRoot::generation_folders() const {
  std::vector<std::wstring> found;
  std::error_code error;
  // The error_code overload yields no entries when the store folder is missing instead of
  // throwing; rfind with position 0 is a prefix test for "generation-".
  for (const auto& entry : fs::directory_iterator(path_ + L"\\.zelvor-service-v3", error)) {
    if (entry.path().filename().wstring().rfind(L"generation-", 0) == 0) {
      found.push_back(entry.path().wstring());
    }
  }
  return found;
}

std::vector<DWORD> InstallRoot::running_cores() const {
  std::vector<DWORD> found;
  // Matching the full image path rather than the name alone keeps other tests' cores with the same
  // name out.
  const std::wstring expected = path_ + L"\\zelvor-mihomo.exe";
  for (const DWORD pid : processes_named(L"zelvor-mihomo.exe")) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // Processes that exited or cannot be opened since the snapshot are skipped.
    if (!process) continue;
    wchar_t image[MAX_PATH];
    // In and out: on success length holds the characters written without the terminator, so the
    // view below spans exactly the path.
    DWORD length = MAX_PATH;
    if (!::QueryFullProcessImageNameW(process.get(), 0, image, &length)) continue;
    if (same_name(std::wstring_view(image, length), expected)) found.push_back(pid);
  }
  return found;
}

Service::Service(const InstallRoot& root)
    : scm_(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
  // Without the manager service_ stays invalid and registered() reports false.
  if (!scm_) return;
  // A service left by an earlier run would make the creation fail.
  if (common::win::ServiceHandle old(::OpenServiceW(scm_.get(), kServiceName, SERVICE_ALL_ACCESS));
      old) {
    // The results of stop and delete are not checked; a creation that still fails leaves
    // registered() false.
    SERVICE_STATUS status{};
    ::ControlService(old.get(), SERVICE_CONTROL_STOP, &status);
    ::DeleteService(old.get());
  }
  // Quotes keep a space in the install path from splitting the image path.
  const std::wstring binary = L"\"" + root.service_exe() + L"\"";
  service_ = common::win::ServiceHandle(
      ::CreateServiceW(scm_.get(), kServiceName, L"Zelvor Service", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

Service::~Service() {
  if (!service_) return;
  // The wait's result is ignored; the deletion is requested whether or not the service stopped
  // within 20 s.
  if (query().dwCurrentState != SERVICE_STOPPED) {
    stop();
    wait_state(SERVICE_STOPPED, 20s);
  }
  ::DeleteService(service_.get());
}

bool Service::start() {
  return ::StartServiceW(service_.get(), 0, nullptr) != FALSE;
}

bool Service::stop() {
  SERVICE_STATUS status{};
  return ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status) != FALSE;
}

SERVICE_STATUS_PROCESS Service::query() const {
  SERVICE_STATUS_PROCESS status{};
  // The query's result is not checked: on failure status stays zeroed, and a dwCurrentState of 0
  // matches no state, so wait_state keeps polling until its limit.
  DWORD needed = 0;
  ::QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof status, &needed);
  return status;
}

bool Service::wait_state(DWORD state, std::chrono::milliseconds limit) const {
  return wait_until([&] { return query().dwCurrentState == state; }, limit);
}

std::string frame(std::string_view body) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  // Little-endian length: a 300-byte body (0x12C) gives the prefix bytes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  out.append(body);
  return out;
}

Json envelope(Json op, std::uint64_t request_id, int protocol) {
  return Json{{"protocol", protocol}, {"request_id", request_id}, {"op", std::move(op)}};
}

PipeEnd PipeEnd::open(std::chrono::milliseconds limit) {
  PipeEnd end;
  wait_until(
      [&] {
        // Fails while no instance exists or all are busy; WaitNamedPipeW then waits up to 50 ms
        // before wait_until sleeps and retries. When the limit passes pipe_ stays invalid.
        end.pipe_ = UniqueHandle(::CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
        if (end.pipe_) return true;
        ::WaitNamedPipeW(kPipeName, 50);
        return false;
      },
      limit);
  return end;
}

bool PipeEnd::write(std::string_view bytes) const {
  DWORD written = 0;
  // True only when one WriteFile call wrote every byte.
  return ::WriteFile(pipe_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) &&
         written == bytes.size();
}

std::string PipeEnd::read_to_end() const {
  std::string data;
  char buffer[65536];
  DWORD read = 0;
  // Ends at the first failed or zero-byte read, which comes when the service closes its end, so
  // this collects everything up to the connection's end.
  while (::ReadFile(pipe_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    data.append(buffer, read);
  }
  return data;
}

std::optional<Json> PipeEnd::read_reply() const {
  const std::string data = read_to_end();
  if (data.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  }
  // Exactly one frame must have arrived: with prefix 2C 01 00 00 the data must be 304 bytes; a
  // short or longer stream gives nullopt.
  if (data.size() != 4 + static_cast<std::size_t>(n)) return std::nullopt;
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  Json parsed = Json::parse(data.substr(4), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<Json> exchange(const Json& request) {
  PipeEnd end = PipeEnd::open();
  // The connection closes when end goes out of scope after the reply is read.
  if (!end.valid() || !end.write(frame(request.dump()))) return std::nullopt;
  return end.read_reply();
}

ClientSession::ClientSession(const std::wstring& exe) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE child_in = nullptr, child_out = nullptr, in_write = nullptr, out_read = nullptr;
  // Both pipes are made inheritable here; the parent's ends are made non-inheritable below so the
  // child gets only its own ends, and resetting input_ later really ends the child's input.
  if (!::CreatePipe(&child_in, &in_write, &inherit, 0)) return;
  if (!::CreatePipe(&out_read, &child_out, &inherit, 0)) {
    ::CloseHandle(child_in);
    ::CloseHandle(in_write);
    return;
  }
  // The child's ends are closed when the constructor returns, after the child has its copies; only
  // then does the reader see the output's end once the child exits.
  UniqueHandle child_in_owner(child_in), child_out_owner(child_out);
  input_ = UniqueHandle(in_write);
  output_ = UniqueHandle(out_read);
  ::SetHandleInformation(input_.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(output_.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = child_in;
  startup.hStdOutput = child_out;
  startup.hStdError = child_out;
  PROCESS_INFORMATION info{};
  std::wstring command = L"\"" + exe + L"\"";
  // No console at all: a console host made for the client (as Wine makes one for a process
  // started with CREATE_NO_WINDOW) would inherit the output pipe and could keep it open after
  // the client ended, and the reader would never see its end.
  if (!test_support::create_process(exe.c_str(), command.data(), TRUE, DETACHED_PROCESS, nullptr,
                                    nullptr, &startup, &info)) {
    return;
  }
  ::CloseHandle(info.hThread);
  process_ = UniqueHandle(info.hProcess);
  pid_ = info.dwProcessId;
  // Splits the output on '\n' and drops a trailing '\r', so "ok\r\n" is delivered as "ok"; text
  // after the last newline is never delivered.
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[65536];
    DWORD read = 0;
    while (::ReadFile(output_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
      pending.append(buffer, read);
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pending.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        arrived_.notify_all();
      }
    }
    // Setting output_ended_ lets next_line return at once instead of waiting out its limit.
    std::lock_guard lock(mutex_);
    output_ended_ = true;
    arrived_.notify_all();
  });
}

ClientSession::~ClientSession() {
  end();
}

void ClientSession::send(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  ::WriteFile(input_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string ClientSession::next_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [this] { return !lines_.empty() || output_ended_; });
  // A timeout and an ended output both give an empty string, which an empty output line cannot be
  // told apart from.
  if (lines_.empty()) return {};
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<Json> ClientSession::reply(const std::string& line) {
  send(line);
  const std::string answer = next_line();
  // A line such as "reply {...}" is parsed from offset 6; any other line, "closed" for one, is
  // consumed and gives nullopt.
  if (answer.rfind("reply ", 0) != 0) return std::nullopt;
  Json parsed = Json::parse(answer.substr(6), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

void ClientSession::end() {
  // Closing the input first gives the client its end of input; it gets 10 s to exit before being
  // terminated.
  if (input_) input_.reset();
  if (process_) {
    if (::WaitForSingleObject(process_.get(), 10000) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), 10000);
    }
    process_.reset();
  }
  // Joined only after the process is gone, because the reader ends only when every write end of
  // the output pipe is closed; repeated calls find everything reset and do nothing.
  if (reader_.joinable()) reader_.join();
  output_.reset();
}

Json two_node_spec() {
  // "selected_node" must name one of the nodes; here it names the trojan node "alpha".
  return Json::parse(R"({"schema":2,"nodes":[)"
                     R"({"type":"trojan","endpoint":{"name":"alpha","server":"edge.example.net",)"
                     R"("port":443},"password":"trojan secret","server_name":"edge.example.net"},)"
                     R"({"type":"ss","endpoint":{"name":"beta","server":"198.51.100.20",)"
                     R"("port":8388},"cipher":"aes-256-gcm","password":"ss password"}],)"
                     R"("selected_node":"alpha","smart_split":false,"tun":false})");
}

std::string result_of(const std::optional<Json>& reply) {
  if (!reply) return "<no reply>";
  const Json& result = (*reply)["result"];
  // An error reply yields its data string, for example a code such as "instance_conflict", instead
  // of the type "error".
  if (result["type"] == "error") return result["data"].get<std::string>();
  return result["type"].get<std::string>();
}

}  // namespace e2e
