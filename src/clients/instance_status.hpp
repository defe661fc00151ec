// The status refresh of the request list: the status of process instances
// as the platform core reports them, asked for many rows at a time within one
// deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vetrik::clients {

// The whole status refresh of one list call ends by this deadline, and asks
// the platform core about this many instances at a time.
inline constexpr std::chrono::seconds kStatusRefreshDeadline{5};
inline constexpr size_t kStatusRefreshCalls = 8;

// The status of a process instance: the platform core's status, with
// "InProgress(Faulted)" or "InProgress(Timeouted)" for a running instance of
// such a node; "" on any failure (with its "GetInstanceStatus fail" entry in
// the server log). A timeout, when given, bounds the call to the platform core.
std::string getInstanceStatus(const std::string& instanceId, const std::string& userToken,
                              std::chrono::milliseconds timeout = {});

// The statuses of the instances, in their order; an instance that the
// platform core did not answer for before the deadline gets "".
std::vector<std::string> refreshInstanceStatuses(const std::vector<std::string>& instanceIds,
                                                 const std::string& userToken);

}  // namespace vetrik::clients
