// Child processes of the tests.
#pragma once

#include <sys/types.h>

namespace vetrik::test {

// Ends a child: SIGTERM, then SIGKILL when it has not ended within 5 s; waits for it.
void stopProcess(pid_t pid);

}  // namespace vetrik::test
