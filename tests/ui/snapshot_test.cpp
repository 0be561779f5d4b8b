// The executable's preview snapshots: one PNG per flag combination in the build tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <algorithm>

#include "tests/ui/qt_test_app.h"

namespace vz {
namespace {

struct SnapshotCase {
  const char* name;
  QStringList flags;
};

void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

const SnapshotCase kCases[] = {
    {"plain", {}},
    {"connected", {"--connected"}},
    {"no_plan", {"--no-plan"}},
    {"welcome", {"--welcome"}},
    {"language_de", {"--language", "de"}},
    {"language_es", {"--language", "es"}},
};

// The resident set of a running process in kilobytes; 0 when it cannot be read.
long residentKilobytes(qint64 pid) {
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
  }
  return 0;
}

// Runs the application to its end; `peakRssKb` gets the largest resident set seen while it ran.
int runApp(const QStringList& arguments, qint64* elapsedMs = nullptr, long* peakRssKb = nullptr) {
  QProcess app;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("QT_QUICK_BACKEND", "software");
  // In sanitizer builds the child's exit would report Qt's image and font caches, which it
  // tears down only partly; our own code is leak-checked by the in-process tests.
  environment.insert("ASAN_OPTIONS",
                     environment.value("ASAN_OPTIONS") + QStringLiteral(":detect_leaks=0"));
  app.setProcessEnvironment(environment);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer clock;
  clock.start();
  app.start(VZ_APP_PATH, arguments);
  long peak = 0;
  while (!app.waitForFinished(50)) {
    peak = std::max(peak, residentKilobytes(app.processId()));
    if (clock.elapsed() > 30'000) {
      app.kill();
      app.waitForFinished();
      return -1;
    }
  }
  if (peakRssKb) *peakRssKb = peak;
  if (elapsedMs) *elapsedMs = clock.elapsed();
  return app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1;
}

class Snapshots : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(Snapshots, AreWrittenAtTheWindowsSizeAndShowSomething) {
  const SnapshotCase& c = GetParam();
  QDir().mkpath(VZ_ARTIFACTS_DIR);
  const QString path = QDir(VZ_ARTIFACTS_DIR).filePath(QString("preview-%1.png").arg(c.name));
  QFile::remove(path);
  qint64 elapsed = 0;
  long rss = 0;
  ASSERT_EQ(
      runApp(QStringList{"--preview"} + c.flags + QStringList{"--snapshot", path}, &elapsed, &rss),
      0);
  const QImage image(path);
  ASSERT_FALSE(image.isNull()) << "no PNG at " << path.toStdString();
  EXPECT_EQ(image.size(), QSize(940, 680));
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 100) << "the snapshot looks blank";
  // Start-up to the snapshot's frame is the run time less the snapshot's one-second wait.
  std::printf("snapshot %s: %s (launch and quit %lld ms beyond the 1000 ms wait, RSS %ld MB)\n",
              c.name, qPrintable(path), static_cast<long long>(elapsed - 1000), rss / 1024);
}

INSTANTIATE_TEST_SUITE_P(Preview, Snapshots, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Snapshot, AnUnwritablePathStillQuits) {
  EXPECT_EQ(runApp({"--preview", "--snapshot", "/nonexistent-dir/shot.png"}), 0);
}

}  // namespace
}  // namespace vz
