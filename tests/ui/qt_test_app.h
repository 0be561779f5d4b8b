// The one QApplication of a UI test binary, on the offscreen platform with software Quick.
#pragma once

#include <QApplication>
#include <chrono>
#include <functional>

namespace vz::test {

/// Creates the application on first use; it lives until the process ends.
QApplication& qtApp();

/// Runs the Qt event loop until `done()` holds or `timeout` of real time passes; returns
/// `done()`.
bool runQtUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Runs the Qt event loop for `duration` of real time.
void runQtFor(std::chrono::milliseconds duration);

/// Delivers a move, a press or a release of the left mouse button at `local` in `receiver` (a
/// widget or a window), which lies at `global` on the screen.
void sendMouse(QObject& receiver, QEvent::Type type, QPointF local, QPointF global);

}  // namespace vz::test
