/*
 * Ends a child process and reaps it, polling every 20 ms.
 */
#include "support/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace vetrik::test {

void stopProcess(pid_t pid) {
  // To kill(), 0 means the caller's whole process group and -1 nearly every process, so such
  // values must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // 0 means still running; the child's pid or an error such as "no such child" ends the loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vetrik::test
