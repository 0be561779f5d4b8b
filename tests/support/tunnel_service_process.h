// The tunnel service daemon run as a child process for integration tests: its socket and
// state live in a folder of the test's, and it can be stopped, killed and started again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vz::testing {

class TunnelServiceProcess {
 public:
  /// `binary` is the daemon; `folder` (which must exist) receives run/tunnel.sock and state/.
  /// `arguments` are passed after --socket and --state-dir.
  TunnelServiceProcess(std::string binary, std::filesystem::path folder,
                       std::vector<std::string> arguments);
  /// Stops the daemon if it runs.
  ~TunnelServiceProcess();

  TunnelServiceProcess(const TunnelServiceProcess&) = delete;
  TunnelServiceProcess& operator=(const TunnelServiceProcess&) = delete;

  /// Starts the daemon and returns once its socket answers; throws std::runtime_error when it
  /// exits or does not answer within 10 s.
  void start();
  /// SIGTERM, then SIGKILL after 10 s; returns the exit status as waitpid reports it.
  int stop();
  /// SIGKILL: the daemon gets no chance to say goodbye.
  void kill();
  bool running() const { return pid_ > 0; }
  /// The daemon's process id while it runs, else -1.
  pid_t pid() const { return pid_; }
  /// Sends the daemon's stdout and stderr to `path` (appended) from the next start on; empty
  /// (the default) leaves them on the test's own.
  void setLogFile(std::filesystem::path path) { logFile_ = std::move(path); }

  std::filesystem::path socket() const { return folder_ / "run" / "tunnel.sock"; }
  std::filesystem::path stateFolder() const { return folder_ / "state"; }
  const std::string& binary() const { return binary_; }

 private:
  std::string binary_;
  std::filesystem::path folder_;
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  std::filesystem::path logFile_;
};

/// Runs a command to its end and returns its exit code and everything it wrote (stdout and
/// stderr together). An exit by signal reads as 128 + the signal.
struct CommandResult {
  int exitCode = -1;
  std::string output;
};
CommandResult runCommand(const std::vector<std::string>& argv);

}  // namespace vz::testing
