#include "bin/service/service_main.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bin/service/pipe_server_factory.h"
#include "bin/service/service_host.h"
#include "common/async/runtime.h"
#include "common/async/stop_channel.h"
#include "common/log.h"
#include "common/win/text.h"
#include "common/win/wine_test_profile.h"

namespace service {
namespace {

constexpr const wchar_t* kServiceNameW = L"zelvor_service";
// Only generation preparation runs on the blocking pool: an apply's and a supervisor relaunch's
// may overlap, never more. Every further thread would only cost its stack.
constexpr std::size_t kBlockingThreads = 2;

// What the control handler owns: the sending end of the stop channel. The handler runs on the
// service control manager's thread, so the end is guarded.
struct HandlerContext {
  std::mutex mutex;
  common::async::StopChannel::Sender sender;
};

class ScmStatusReporter final : public StatusReporter {
 public:
  explicit ScmStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  std::uint32_t report(const StatusReport& r) override {
    SERVICE_STATUS status{};
    status.dwServiceType = r.service_type;
    status.dwCurrentState = r.current_state;
    status.dwControlsAccepted = r.controls_accepted;
    status.dwWin32ExitCode = r.win32_exit_code;
    status.dwServiceSpecificExitCode = r.service_specific_exit_code;
    status.dwCheckPoint = r.checkpoint;
    status.dwWaitHint = r.wait_hint;
    if (::SetServiceStatus(handle_, &status)) return 0;
    const DWORD code = ::GetLastError();
    return code == 0 ? ERROR_GEN_FAILURE : code;
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
};

std::string describe_os_error(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    auto text = common::win::narrow(std::wstring_view(buffer, length));
    if (text) message = *text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
      message.pop_back();
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return message;
}

}  // namespace

DWORD WINAPI handle_control(DWORD control, DWORD, LPVOID, LPVOID context) {
  const ControlDecision decision = decide_control(control);
  if (decision.send_stop && context != nullptr) {
    auto* handler = static_cast<HandlerContext*>(context);
    std::lock_guard lock(handler->mutex);
    (void)handler->sender.try_send();  // a full or closed channel is ignored
  }
  return decision.answer;
}

namespace {

// The service main's calls to the service control manager and its run time.
class Win32ServiceMainSteps final : public ServiceMainSteps {
 public:
  Win32ServiceMainSteps(HandlerContext& context, common::async::StopChannel::Receiver& receiver)
      : context_(context), receiver_(receiver) {}

  common::Result<StatusReporter*, std::uint32_t> register_handler() override {
    const SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(kServiceNameW, &handle_control, &context_);
    if (handle == nullptr) return common::fail(static_cast<std::uint32_t>(::GetLastError()));
    status_.emplace(handle);
    return &*status_;
  }

  RunOutcome run(StatusReporter& status) override {
    std::unique_ptr<common::async::Runtime> runtime;
    try {
      runtime = std::make_unique<common::async::Runtime>(kBlockingThreads);
    } catch (...) {
      return common::fail(RunError(ServiceStage{ServiceStage::kRunTime}));
    }
    receiver_.bind(runtime->executor());
    auto server = make_pipe_server(*runtime);
    auto ran = runtime->block_on(run_service(status, receiver_, *server));
    RunOutcome outcome;
    if (ran) {
      outcome = std::move(*ran);
    } else {
      outcome = common::fail(RunError(std::move(ran).error()));
    }
    server.reset();
    receiver_.unbind();
    runtime->shutdown();
    return outcome;
  }

 private:
  HandlerContext& context_;
  common::async::StopChannel::Receiver& receiver_;
  std::optional<ScmStatusReporter> status_;
};

}  // namespace

void WINAPI service_main(DWORD, LPWSTR*) {
  // The handler may be called until the stopped report; its context lives as long as the process.
  static HandlerContext context;

  auto [sender, receiver] = common::async::StopChannel::create();
  {
    std::lock_guard lock(context.mutex);
    context.sender = std::move(sender);
  }

  Win32ServiceMainSteps steps(context, receiver);
  const RunOutcome outcome = serve(steps);

  // No control is expected after the stopped report; one that still arrives finds the channel
  // closed and is answered without effect.
  {
    std::lock_guard lock(context.mutex);
    context.sender.release();
  }
  receiver = {};
  if (!outcome.ok()) {
    common::log::info("Service failed to run: " + outcome.error().text());
    ::ExitProcess(1);
  }
}

int run_main(Dispatcher dispatcher, std::FILE* err) {
  common::log::set_default(common::log::plain_text_stdout());
  common::win::wine_test_profile::announce();
  static wchar_t name[] = L"zelvor_service";
  const SERVICE_TABLE_ENTRYW table[] = {{name, &service_main}, {nullptr, nullptr}};
  if (dispatcher(table)) return 0;
  const DWORD code = ::GetLastError();
  std::fprintf(err, "Error: Os { code: %lu, kind: Other, message: \"%s\" }\n",
               static_cast<unsigned long>(code), describe_os_error(code).c_str());
  std::fflush(err);
  return 1;
}

}  // namespace service
