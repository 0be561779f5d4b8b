// The executable's preview snapshots: one PNG per flag combination in the build tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QSet>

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

int runApp(const QStringList& arguments, qint64* elapsedMs = nullptr) {
  QProcess app;
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QT_QPA_PLATFORM", "offscreen");
  environment.insert("QT_QUICK_BACKEND", "software");
  app.setProcessEnvironment(environment);
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer clock;
  clock.start();
  app.start(VZ_APP_PATH, arguments);
  if (!app.waitForFinished(30'000)) {
    app.kill();
    app.waitForFinished();
    return -1;
  }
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
  ASSERT_EQ(runApp(QStringList{"--preview"} + c.flags + QStringList{"--snapshot", path}, &elapsed),
            0);
  const QImage image(path);
  ASSERT_FALSE(image.isNull()) << "no PNG at " << path.toStdString();
  EXPECT_EQ(image.size(), QSize(940, 680));
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4) {
    for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 100) << "the snapshot looks blank";
  std::printf("snapshot %s: %s (process ran %lld ms, of which 1000 ms wait)\n", c.name,
              qPrintable(path), static_cast<long long>(elapsed));
}

INSTANTIATE_TEST_SUITE_P(Preview, Snapshots, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Snapshot, AnUnwritablePathStillQuits) {
  EXPECT_EQ(runApp({"--preview", "--snapshot", "/nonexistent-dir/shot.png"}), 0);
}

}  // namespace
}  // namespace vz
