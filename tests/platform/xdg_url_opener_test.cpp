/*
 * Checks that XdgURLOpener starts the given program with the URL as its only argument, returns
 * without waiting for the program to exit, and reports a program that cannot be started.
 */
#include "app/platform/xdg_url_opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/support/temporary_directory.h"

namespace vz {
namespace {

TEST(XdgURLOpenerTest, HandsTheURLAsOneArgumentWithoutAShell) {
  TemporaryDirectory dir;
  const auto program = dir.path() / "xdg-open";
  // The script writes to a temporary name and then moves it, so the arguments file appears only
  // when it is complete.
  const auto out = dir.path() / "arguments";
  // The fake opener records its arguments, one per line, then lingers as a browser would.
  writeTestFile(program, "#!/bin/sh\nexec >/dev/null 2>&1 </dev/null\nprintf '%s\\n' \"$@\" > '" +
                             out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" +
                             out.string() + "'\nexec sleep 5\n");
  ::chmod(program.c_str(), 0755);
  // The query holds $(id), ; and &, which a shell would act on. The recorded line must still match
  // the URL exactly.
  const auto url = URL::parse("https://www.vudedarezor.test/app/profile?a=1&b=$(id);x");
  ASSERT_TRUE(url);

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(XdgURLOpener(program.string()).open(*url));
  // The script sleeps five seconds, so returning in under four shows that open does not wait for
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(out) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(readTestFile(out), url->absoluteString() + "\n");
}

TEST(XdgURLOpenerTest, AMissingProgramIsReported) {
  TemporaryDirectory dir;
  const auto url = URL::parse("https://www.vudedarezor.test/");
  EXPECT_FALSE(XdgURLOpener((dir.path() / "no-such-opener").string()).open(*url));
}

}  // namespace
}  // namespace vz
