/*
 * Controls services that exist as directories of small files, where the presence or content of a
 * file is the state. A caller looks a service up with findAgentService and passes the result to
 * the start, stop or delete call, which returns nothing on success and otherwise a numbered
 * failure in both languages. Whether a service runs is worked out from its pid file and a process
 * check, not from the file alone. Deletion takes two steps: a mark, then removal of the directory
 * once no process is left.
 */
#include "agent_services.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace winsim {

namespace fs = std::filesystem;

namespace {

std::string text(const fs::path& p) {
  return trim(readFile(p));
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// A service marked for deletion goes once nothing runs it.
void finishDeletion(const AgentService& svc) {
  std::error_code ec;
  if (present(svc.dir / "deleted") && svc.pid() == 0) fs::remove_all(svc.dir, ec);
}

ServiceFailure marked() {
  return {1072, "The specified service has been marked for deletion.", "指定的服务已标记为删除。"};
}

}  // namespace

// Text without a leading number parses as 0, and 0 comes back as 0 whatever the process check
// says.
long AgentService::pid() const {
  long pid = std::atol(text(dir / "pid").c_str());
  return processRunning(pid) ? pid : 0;
}

// The process is checked first, so a state file left at 4 by a service that has ended still gives
// "stopped". A live process with no known number yet counts as starting.
std::string AgentService::state() const {
  if (pid() == 0) return "stopped";
  std::string s = text(dir / "state");
  if (s == "4") return "running";
  if (s == "3") return "stop_pending";
  if (s == "1") return "stopped";
  return "start_pending";
}

std::optional<AgentService> findAgentService(const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(stateDir() / "services", ec)) {
    AgentService svc{entry.path(), parseJson(readFile(entry.path() / "service.json"))};
    if (!svc.def.is_object()) continue;
    finishDeletion(svc);
    if (!present(svc.dir)) continue;
    if (iequals(svc.name(), name) || iequals(svc.displayName(), name)) return svc;
  }
  return std::nullopt;
}

std::optional<ServiceFailure> startAgentService(const AgentService& svc) {
  if (present(svc.dir / "deleted")) return marked();
  if (svc.pid() != 0)
    return ServiceFailure{1056, "An instance of the service is already running.",
                          "服务的实例已在运行中。"};
  std::vector<std::string> argv{svc.def.value("executable", "")};
  for (const auto& a : svc.def.value("args", Json::array())) argv.push_back(a.get<std::string>());
  if (!present(pathFrom(argv[0])))
    return ServiceFailure{2, "The system cannot find the file specified.",
                          "系统找不到指定的文件。"};
  std::error_code ec;
  // Must go before the launch: the loop below takes the mere existence of this file as the new
  // process's report, and an old one would end the wait at once.
  fs::remove(svc.dir / "state", ec);
  long pid = startServiceProcess(argv, svc.dir / "pid");
  const ServiceFailure silent{1053,
                              "The service did not respond to the start or control request in a "
                              "timely fashion.",
                              "服务没有及时响应启动或控制请求。"};
  if (pid == 0) return silent;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!present(svc.dir / "state")) {
    // A process that ends early stops the wait without using up the 30 seconds.
    if (!processRunning(pid) || std::chrono::steady_clock::now() >= deadline) return silent;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::optional<ServiceFailure> stopAgentService(const AgentService& svc) {
  long pid = svc.pid();
  if (pid == 0) return ServiceFailure{1062, "The service has not been started.", "服务尚未启动。"};
  stopProcess(pid);
  return std::nullopt;
}

std::optional<ServiceFailure> deleteAgentService(const AgentService& svc) {
  if (present(svc.dir / "deleted")) return marked();
  writeFileAtomic(svc.dir / "deleted", "1");
  // While the service still runs this does nothing, and a later findAgentService that comes across
  // the mark removes the directory.
  finishDeletion(svc);
  return std::nullopt;
}

}  // namespace winsim
