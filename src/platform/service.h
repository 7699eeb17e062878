#pragma once
// The service control manager: the dispatcher a service process hands itself to, and the
// client operations that install, start, stop and remove services. Windows uses the real
// manager; Linux has a stand-in that keeps the same contract, with its registry of
// services in the stand-ins' state directory.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace qvx::platform {

enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServicePaused = 7,
};

enum ServiceControl : uint32_t {
  kControlStop = 1,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};

inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

// One change request from the manager, with the status last reported.
struct ChangeRequest {
  uint32_t control = 0;
  ServiceStatus current;
};

// The stream of change requests; next() blocks until one arrives or the stream ends.
class ChangeRequests {
 public:
  void push(const ChangeRequest& r);
  void close();
  std::optional<ChangeRequest> next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
  bool closed_ = false;
};

using StatusReporter = std::function<void(const ServiceStatus&)>;

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it decides to stop; returns whether the exit code is
  // service-specific, and the exit code.
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                            ChangeRequests& requests,
                                            const StatusReporter& report) = 0;
};

// Hands the process to the dispatcher under the service name and returns once the handler
// has returned and the stop was reported. Fails at once when the process was not started
// by the manager (Windows). The Linux stand-in runs the handler in this process until
// SIGTERM or SIGINT, which it delivers as a stop request.
Status runServiceDispatcher(const std::string& name, ServiceHandler& handler);

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::string executable;         // full path
  std::vector<std::string> args;  // after the executable on the service's command line
};

struct RecoveryAction {
  bool restart = true;  // false: take no action
  std::chrono::milliseconds delay{0};
};

class Service {
 public:
  Service();
  ~Service();
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;

  // The state the manager reports; a service whose process has ended is stopped, whatever
  // the manager last heard from it.
  Result<uint32_t> queryState();
  // Asks the running service to report its status and returns the reported state.
  Result<uint32_t> interrogate();
  Status stop();   // returns before the service has stopped
  Status start();  // without arguments
  Status setRecovery(const std::vector<RecoveryAction>& actions, uint32_t resetPeriodSeconds);
  // The recovery actions and reset period as the manager reports them back.
  Result<std::pair<std::vector<RecoveryAction>, uint32_t>> queryRecovery();
  // The command line the manager will start.
  Result<std::string> queryCommandLine();
  Status remove();  // marks for deletion; gone once stopped and closed
  void close();

  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class ServiceManager {
 public:
  ServiceManager();
  ~ServiceManager();
  ServiceManager(ServiceManager&&) noexcept;
  ServiceManager& operator=(ServiceManager&&) noexcept;

  static Result<ServiceManager> connect();
  Result<Service> open(const std::string& name);
  // Own process, automatic start, error control 0.
  Result<Service> create(const ServiceDefinition& def);
  void disconnect();

  struct Impl;
  explicit ServiceManager(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::platform
