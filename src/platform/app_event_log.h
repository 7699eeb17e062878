#pragma once
// The Windows Application event log, where administrators and their log forwarders look:
// events under the source "Quorvex", whose messages are in the executable's message table.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace qvx::platform {

enum class AppEventKind { Information, Warning, Error };

// Writes one event; false when the system refused it. Never throws and never waits long:
// a log that cannot be written costs the event, not the change it reports.
bool reportAppEvent(uint32_t eventId, AppEventKind kind, const std::string& text);

// Registers the source with the executable that holds its messages (at install).
Status registerAppEventSource(const std::filesystem::path& messageFile);
// Removes the source's registration (at uninstall); no registration is no failure.
Status removeAppEventSource();

}  // namespace qvx::platform
