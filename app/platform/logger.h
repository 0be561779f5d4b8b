// Per-component log lines: the systemd journal when one runs, else errors alone on stderr. Messages
// are short sentences; callers never pass a secret (no password, token or key) into one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vz {

class Logger {
 public:
  enum class Level { debug, info, error };

  /// One line as it is written, handed to a test sink instead of the journal or stderr.
  struct Line {
    std::string subsystem;
    std::string category;
    Level level;
    std::string message;
  };
  using Sink = std::function<void(const Line&)>;

  Logger(std::string subsystem, std::string category);

  void debug(std::string_view message) const;
  void info(std::string_view message) const;
  void error(std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  /// Routes every logger's lines to `sink` until the returned guard is destroyed (tests).
  /// Not thread-safe against loggers writing at the same moment; install it before they run.
  class CaptureGuard {
   public:
    explicit CaptureGuard(Sink sink);
    ~CaptureGuard();
    CaptureGuard(const CaptureGuard&) = delete;
    CaptureGuard& operator=(const CaptureGuard&) = delete;

   private:
    Sink previous_;
  };

 private:
  void write(Level level, std::string_view message) const;

  std::string subsystem_;
  std::string category_;
};

}  // namespace vz
