/*
 * Starts the opener program with posix_spawnp and leaves the reaping of the child to a detached
 * thread, so open returns as soon as the program runs.
 */
#include "app/platform/xdg_url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "app/platform/logger.h"

extern char** environ;

namespace vz {

XdgURLOpener::XdgURLOpener(std::string program) : program_(std::move(program)) {}

bool XdgURLOpener::open(const URL& url) {
  // argv needs char*, so these copies provide mutable buffers that live until posix_spawnp
  // returns.
  std::string program = program_;
  std::string argument = url.absoluteString();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number directly instead of setting errno.
  const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) {
    Logger("zez.uviduvureda.zivud", "URLOpener")
        .error("Could not start " + program_ + ": errno " + std::to_string(error));
    return false;
  }
  // Reap the child without making the caller wait for it.
  std::thread([pid] {
    int status = 0;
    // waitpid is retried after a signal interrupts it; any other failure ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace vz
