#pragma once
// The services that the agent's own stand-in for the service manager registers in the
// state directory, so that sc and net show and control them as Windows would: one
// directory per service under <state>/services/<name> with service.json (name,
// displayName, description, executable, args), recovery.json (actions with restart and
// delayMs, resetPeriod), pid (the running instance), state (the state number the
// service last reported) and deleted (the deletion mark).
#include <filesystem>
#include <optional>
#include <string>

#include "state.h"

namespace winsim {

struct AgentService {
  std::filesystem::path dir;
  Json def;  // service.json
  std::string name() const { return def.value("name", ""); }
  std::string displayName() const { return def.value("displayName", ""); }
  long pid() const;  // of the running instance, 0 when none
  // "running", "start_pending", "stop_pending" or "stopped".
  std::string state() const;
};

// The service of that name or display name (any letter case), if registered and not yet
// deleted; a service marked for deletion goes once nothing runs it.
std::optional<AgentService> findAgentService(const std::string& name);

// A failure as the service manager reports it.
struct ServiceFailure {
  int code;
  std::string en, zh;
};

// Starts the service and waits (up to 30 s) until it reports; fails when it is running
// already, marked for deletion, its program is missing, or it ends or stays silent.
std::optional<ServiceFailure> startAgentService(const AgentService& svc);
// Sends the stop request; fails when it is not running.
std::optional<ServiceFailure> stopAgentService(const AgentService& svc);
// Marks it for deletion; fails when it is marked already.
std::optional<ServiceFailure> deleteAgentService(const AgentService& svc);

}  // namespace winsim
