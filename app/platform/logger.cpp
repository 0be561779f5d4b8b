/*
 * Sends each line to one of three places, chosen on every call: the sink installed by a
 * CaptureGuard, the systemd journal when its socket exists, or stderr for errors only. The sink is
 * one function-local static shared by every Logger and guarded by sinkMutex. Guards nest: each
 * saves the sink it replaced and puts it back when destroyed.
 */
#include "app/platform/logger.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace vz {
namespace {

std::mutex sinkMutex;
Logger::Sink& testSink() {
  static Logger::Sink sink;
  return sink;
}

bool journalRuns() {
  // Probed once per process, so a journal started after the first log line is not noticed.
  static const bool runs = [] {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
  }();
  return runs;
}

int priority(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug:
      return LOG_DEBUG;
    case Logger::Level::info:
      return LOG_INFO;
    case Logger::Level::error:
      return LOG_ERR;
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Level.
  return LOG_INFO;
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::debug(std::string_view message) const { write(Level::debug, message); }
void Logger::info(std::string_view message) const { write(Level::info, message); }
void Logger::error(std::string_view message) const { write(Level::error, message); }

void Logger::write(Level level, std::string_view message) const {
  {
    std::lock_guard lock(sinkMutex);
    // An empty std::function tests false, so with no guard installed the lock is released and the
    // journal or stderr path runs.
    if (const Sink& sink = testSink()) {
      sink(Line{subsystem_, category_, level, std::string(message)});
      return;
    }
  }
  const std::string text(message);
  // The journal receives structured fields: the priority mapped from the level, the subsystem as
  // the syslog identifier and the category as a custom field.
  if (journalRuns()) {
    ::sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority(level),
                      "SYSLOG_IDENTIFIER=%s", subsystem_.c_str(), "VZ_CATEGORY=%s",
                      category_.c_str(), nullptr);
    return;
  }
  // Without a journal only errors reach the terminal: the informational lines are diagnostics
  // that a desktop keeps in its journal, and nothing a user of a terminal can act on.
  if (level != Level::error) return;
  std::fprintf(stderr, "%s [%s] error: %s\n", subsystem_.c_str(), category_.c_str(), text.c_str());
}

Logger::CaptureGuard::CaptureGuard(Sink sink) {
  std::lock_guard lock(sinkMutex);
  // exchange hands back the sink in place, which the destructor restores, so nested guards unwind
  // in reverse order.
  previous_ = std::exchange(testSink(), std::move(sink));
}

Logger::CaptureGuard::~CaptureGuard() {
  std::lock_guard lock(sinkMutex);
  testSink() = std::move(previous_);
}

}  // namespace vz
