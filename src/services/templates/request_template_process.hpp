// Request templates and the platform core's processes: the process
// definitions, the task nodes of a template's process, and the renewal of the
// process and node definition ids stored with a template.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/platform.hpp"
#include "models/tables.hpp"
#include "store/engine.hpp"

namespace vetrik::services {

// --- process definitions and task nodes --------------------------------------------------

Result<std::optional<std::vector<models::ProcDefObj>>> GetCoreProcessListNew(const std::string& userToken);
Result<std::optional<std::vector<models::ProcAllDefObj>>> GetCoreProcessListAll(const std::string& userToken);

// The "subProcess" task nodes of the template's process definition, sorted by
// their ordered number. Node filter "template": task category "SUTN" only;
// "bind": nodes without dynamic binding "Y"; anything else: all.
Result<models::ProcNodeObjList> GetProcessNodesByProc(const models::RequestTemplateTable& requestTemplate,
                                                      const std::string& userToken, const std::string& nodeFilter);

// orderedNo as a number: 0 when it is empty or no whole number, the nearest
// limit beyond the 64-bit range.
int64_t orderedNumber(const std::string& orderedNo);

// --- process id renewal ------------------------------------------------------------------

// Renews the stored process definition id of this template (by key, or by
// name when the key is empty) and the node definition ids of its own task
// templates and their tasks.
Error SyncProcDefId(const std::string& requestTemplateId, const std::string& procDefId,
                    const std::string& procDefName, const std::string& procDefKey, const std::string& userToken);

struct ProcDefIdCheck {
  bool listed = false;    // the stored id is still listed
  std::string newId;      // its replacement when it is not
};
Result<ProcDefIdCheck> checkProDefId(const std::string& procDefId, const std::string& procDefName,
                                     const std::string& procDefKey, const std::string& userToken);

// The updates that give this template's task templates (and their tasks) the
// node definition ids that the process lists now; none when nothing changed
// or a read failed.
std::vector<store::execAction> getUpdateNodeDefIdActions(const std::string& requestTemplateId,
                                                        const std::string& userToken);

}  // namespace vetrik::services
