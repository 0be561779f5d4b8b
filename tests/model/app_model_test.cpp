// The model's state, construction and task discipline: the operation runner, the epoch rule
// and the two long-running loops' starters.
#include "app/model/app_model.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/async/sleep.h"
#include "core/client_error.h"
#include "core/http_failure.h"
#include "tests/model/model_fakes.h"

namespace vz {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using Phase = AppModel::Phase;

// Suspends at the gate until the test opens it, then rethrows the given error so the runner sees a
// failure, or returns normally when the error is null. The test therefore decides both when an
// operation ends and how.
Task<> waitAndThen(Gate* gate, std::exception_ptr error) {
  co_await gate->wait();
  if (error) std::rethrow_exception(error);
}

// Increments the counter only when its body actually runs, so a test can tell whether the runner
// started an operation and how many times.
Task<> countRuns(int* runs) {
  ++*runs;
  co_return;
}

// A monitor body for the seam: counts loops alive and runs until cancelled.
Task<> countingLoop(int* alive, std::shared_ptr<AppModel>, UUID) {
  // The count goes up when the loop starts and down only after sleep throws CancellationError. So
  // `alive` counts loops that started and have not yet been cancelled. The model and epoch
  // arguments are ignored.
  ++*alive;
  try {
    while (true) co_await sleep(1s);
  } catch (const CancellationError&) {
  }
  // Reached only through cancellation; any other error thrown from sleep would skip this decrement
  // and leave the count high.
  --*alive;
}

// The model, executor and fakes used below (tunnel, auth, defaults, makeModel) come from
// test::ModelTest.
class AppModelTest : public test::ModelTest {
 protected:
  // Hands an operation to the runner that waits at `gate` and then fails with `error` (or
  // succeeds when it is null).
  void performGated(Gate* gate, std::exception_ptr error = nullptr) {
    // The lambda captures gate and error by value, so the operation factory stays valid after
    // performGated returns. Each call of the factory builds a fresh waitAndThen task.
    model->perform([gate, error] { return waitAndThen(gate, error); });
  }
};

// Each of the nine phases must round-trip through its raw name. Parsing is exact, so a changed
// letter case, an empty string or a trailing space all yield nullopt.
TEST(AppModelPhaseTest, RawValuesAreTheCaseNamesAndNothingElseParses) {
  const std::vector<std::pair<Phase, std::string>> cases{
      {Phase::signedOut, "signedOut"},       {Phase::signingIn, "signingIn"},
      {Phase::loading, "loading"},           {Phase::disconnected, "disconnected"},
      {Phase::connecting, "connecting"},     {Phase::connected, "connected"},
      {Phase::reconnecting, "reconnecting"}, {Phase::blocked, "blocked"},
      {Phase::signingOut, "signingOut"},
  };
  for (const auto& [phase, name] : cases) {
    EXPECT_EQ(AppModel::rawValue(phase), name);
    EXPECT_EQ(AppModel::phaseFromRawValue(name), phase) << name;
  }
  for (const char* other : {"SignedOut", "", "signedout", "connected "}) {
    EXPECT_EQ(AppModel::phaseFromRawValue(other), std::nullopt) << other;
  }
}

// A fresh model begins in loading, with no customer, locations or selection, and is not busy. It
// holds no work, monitor or keep-alive task. runUntilIdle returning 0 shows that construction
// queued nothing, and no tunnel or auth calls are made.
TEST_F(AppModelTest, StartsInItsInitialStateWithoutStartingAnything) {
  EXPECT_EQ(*model->phase, Phase::loading);
  EXPECT_FALSE(model->customer->has_value());
  EXPECT_TRUE(model->locations->empty());
  EXPECT_EQ(*model->selectedLocation, "");
  EXPECT_FALSE(*model->busy);
  EXPECT_EQ(*model->received, 0u);
  EXPECT_FALSE(model->preview);
  EXPECT_FALSE(model->work || model->monitor || model->sessionKeepAlive);
  EXPECT_EQ(model->lastRenewUptime, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(model->startedAt, executor.wallNow());
  // 300'000'000'000 ns is 300 s, the span advanced in the last test of this file.
  EXPECT_EQ(model->sessionKeepAliveNanoseconds, 300'000'000'000u);
  EXPECT_EQ(executor.runUntilIdle(), 0u);
  EXPECT_TRUE(tunnel->calls.empty());
  EXPECT_TRUE(auth->calls.empty());
}

// Preview is on only when some argument equals "--preview" exactly, in any position. A different
// case, an "=value" suffix or a trailing space leave it off. arguments.back() labels each failing
// case.
TEST_F(AppModelTest, PreviewNeedsTheExactArgument) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases{
      {{"vudedarezor", "--preview"}, true},
      {{"vudedarezor", "--no-plan", "--preview", "--connected"}, true},
      {{"vudedarezor", "--Preview"}, false},
      {{"vudedarezor", "--preview=1"}, false},
      {{"vudedarezor", "--preview "}, false},
      {{"vudedarezor"}, false},
  };
  for (const auto& [arguments, expected] : cases) {
    // Each case rebuilds the model from its own arguments, so preview reflects only that list.
    makeModel(arguments);
    EXPECT_EQ(model->preview, expected) << arguments.back();
  }
}

// The language is read from the saved "language" default without writing it back. Every later
// assignment writes, even a repeat of the same value, so two assignments give writes == 2. The
// change stream reports the current value ("de") on subscribing, then each assignment.
TEST_F(AppModelTest, LanguageStartsFromTheSavedChoiceAndEveryAssignmentStoresIt) {
  defaults->strings["language"] = "de";
  makeModel();
  EXPECT_EQ(*model->language, "de");
  EXPECT_EQ(defaults->writes, 0);  // construction stores nothing

  std::vector<std::string> seen;
  auto stream = model->languageChanges([&](const std::string& code) { seen.push_back(code); });
  model->language = "es";
  EXPECT_EQ(defaults->strings["language"], "es");
  model->language = "es";
  EXPECT_EQ(defaults->writes, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"de", "es", "es"}));
}

// In preview mode an assignment still changes the published value but never reaches the defaults,
// so writes stays 0.
TEST_F(AppModelTest, PreviewLanguageChangesAreNotStored) {
  makeModel({"vudedarezor", "--preview"});
  model->language = "fr";
  EXPECT_EQ(*model->language, "fr");
  EXPECT_EQ(defaults->writes, 0);
}

// Each of the three assignments fires objectWillChange once. This includes setting phase to
// loading, the value it already holds, so announcements are not filtered by equality.
TEST_F(AppModelTest, AnyPublishedChangeAnnouncesItselfFirst) {
  int announcements = 0;
  auto watch = model->objectWillChange.subscribe([&] { ++announcements; });
  model->phase = Phase::loading;
  model->errorKey = std::string("x");
  model->sent = 1;
  EXPECT_EQ(announcements, 3);
}

// While the first gated operation keeps busy set, a second perform neither clears errorKey nor
// ever runs its operation, even after the first one finishes.
TEST_F(AppModelTest, ASecondActionWhileBusyIsDroppedSilently) {
  Gate first;
  performGated(&first);
  model->errorKey = std::string("shownMeanwhile");
  int secondRuns = 0;
  model->perform([&secondRuns] { return countRuns(&secondRuns); });
  executor.runUntilIdle();

  EXPECT_TRUE(*model->busy);
  EXPECT_EQ(model->errorKey.get(), "shownMeanwhile");  // not cleared a second time
  first.open();
  executor.runUntilIdle();
  EXPECT_EQ(secondRuns, 0);
  EXPECT_FALSE(*model->busy);
  EXPECT_EQ(model->errorKey.get(), "shownMeanwhile");
}

// perform sets busy and clears errorKey and supportID synchronously. The operation starts only on
// runUntilIdle, and busy drops when it ends.
TEST_F(AppModelTest, PerformClearsTheErrorAndSupportIDBeforeTheOperationRuns) {
  model->errorKey = std::string("old");
  model->supportID = std::string("req-1");
  int runs = 0;
  model->perform([&runs] { return countRuns(&runs); });
  EXPECT_TRUE(*model->busy);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  EXPECT_EQ(model->supportID.get(), std::nullopt);
  EXPECT_EQ(runs, 0);  // the task starts on the executor's next turn
  executor.runUntilIdle();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(*model->busy);
}

// After a failure the phase is chosen in order. An active tunnel gives blocked plus a "block" call
// on the tunnel; otherwise a loaded customer gives disconnected; otherwise signedOut. In every
// case errorKey takes the ClientError's raw name.
TEST_F(AppModelTest, AFailureSettlesThePhaseByTunnelAndCustomer) {
  struct Case {
    const char* name;
    bool tunnelActive;
    bool customerLoaded;
    Phase expected;
  };
  for (const Case& c : {Case{"tunnel active", true, true, Phase::blocked},
                        Case{"customer loaded", false, true, Phase::disconnected},
                        Case{"nobody signed in", false, false, Phase::signedOut}}) {
    tunnel->active = c.tunnelActive;
    tunnel->calls.clear();
    model->customer =
        c.customerLoaded ? std::optional(Customer{"c", {}, "e@x.test", true, "A"}) : std::nullopt;
    model->phase = Phase::connecting;
    Gate gate;
    performGated(&gate, std::make_exception_ptr(ClientError(ClientError::tunnelStartFailed)));
    // The first runUntilIdle lets the operation reach its gate; opening the gate and running again
    // delivers the failure.
    executor.runUntilIdle();
    gate.open();
    executor.runUntilIdle();

    EXPECT_EQ(*model->phase, c.expected) << c.name;
    EXPECT_EQ(model->errorKey.get(), "tunnelStartFailed") << c.name;
    EXPECT_FALSE(*model->busy) << c.name;
    EXPECT_EQ(tunnel->calls,
              c.tunnelActive ? std::vector<std::string>{"block"} : std::vector<std::string>{})
        << c.name;
  }
}

// cancelSignIn, called while the operation waits, sets signedOut and asks auth to cancel the
// browser sign-in. The invalidCredentials error that follows is discarded, so errorKey stays
// empty, and busy is still cleared.
TEST_F(AppModelTest, ACancelledOperationsErrorIsDroppedAndThePhaseStaysAsTheCancelSetIt) {
  model->customer = Customer{"c", {}, "e@x.test", true, "A"};
  Gate gate;
  performGated(&gate, std::make_exception_ptr(ClientError(ClientError::invalidCredentials)));
  executor.runUntilIdle();
  model->cancelSignIn();
  gate.open();
  executor.runUntilIdle();

  EXPECT_EQ(*model->phase, Phase::signedOut);
  EXPECT_EQ(model->errorKey.get(), std::nullopt);
  EXPECT_FALSE(*model->busy);
  EXPECT_EQ(auth->calls, std::vector<std::string>{"cancelBrowserSignIn"});
}

// Replacing the epoch and the phase mid-operation, as a disconnect does, makes the operation's end
// a no-op on success and on failure alike. Phase, error, busy and the tunnel all stay untouched.
TEST_F(AppModelTest, AnOperationUnderAReplacedEpochChangesNothingWhenItEnds) {
  for (const bool fails : {false, true}) {
    tunnel->active = true;
    model->phase = Phase::connecting;
    Gate gate;
    performGated(&gate, fails ? std::make_exception_ptr(std::runtime_error("network")) : nullptr);
    executor.runUntilIdle();
    model->epoch = UUID::random();  // as disconnect does, which also clears busy itself
    model->phase = Phase::disconnected;
    gate.open();
    executor.runUntilIdle();

    EXPECT_EQ(*model->phase, Phase::disconnected) << fails;
    EXPECT_EQ(model->errorKey.get(), std::nullopt) << fails;
    EXPECT_TRUE(*model->busy) << fails;  // left as the newer owner set it
    EXPECT_TRUE(tunnel->calls.empty()) << fails;
    // Cleared so that the next round's perform is not dropped as a second action while busy.
    model->busy = false;
  }
}

// The tunnel's block call, made for a failure, is awaited to completion even though the epoch
// changes while it waits. The failure still sets blocked and errorKey "requestFailed" for the HTTP
// 500. Busy is left alone because the epoch no longer matches.
TEST_F(AppModelTest, TheBlockOfAFailureIsAwaitedEvenWhenTheEpochChangesMeanwhile) {
  tunnel->active = true;
  Gate blockGate;
  tunnel->blockGate = &blockGate;
  Gate gate;
  performGated(&gate, std::make_exception_ptr(HTTPFailure(500, std::nullopt)));
  executor.runUntilIdle();
  gate.open();
  executor.runUntilIdle();
  ASSERT_TRUE(blockGate.waiting());
  model->epoch = UUID::random();
  blockGate.open();
  executor.runUntilIdle();

  EXPECT_EQ(*model->phase, Phase::blocked);
  EXPECT_EQ(model->errorKey.get(), "requestFailed");
  EXPECT_TRUE(*model->busy);  // the epoch changed: busy belongs to the newer owner
}

// cancelSignIn frees busy, so a second perform is accepted and both operations run at once. Both
// share one epoch, so the older one ending clears busy while the newer one still waits.
TEST_F(AppModelTest, AnOlderCancelledOperationStillRunningClearsBusyOnlyUnderItsOwnEpoch) {
  Gate older;
  performGated(&older);
  executor.runUntilIdle();
  model->cancelSignIn();
  Gate newer;
  performGated(&newer);
  executor.runUntilIdle();
  EXPECT_TRUE(*model->busy);
  EXPECT_TRUE(older.waiting() && newer.waiting());  // both run

  older.open();  // same epoch: its end clears busy although the newer one still runs
  executor.runUntilIdle();
  EXPECT_FALSE(*model->busy);
  newer.open();
  executor.runUntilIdle();
  EXPECT_FALSE(*model->busy);
}

// With monitorLoop replaced by countingLoop, a second startMonitor cancels the first task and lets
// it finish before the new one runs. Exactly one loop stays alive, and busy is never touched.
TEST_F(AppModelTest, StartingTheMonitorTwiceLeavesExactlyOneLoop) {
  int alive = 0;
  model->monitorLoop = [&alive](std::shared_ptr<AppModel> m, UUID e) {
    return countingLoop(&alive, std::move(m), e);
  };
  model->startMonitor();
  executor.runUntilIdle();
  const auto first = model->monitor;
  model->startMonitor();
  executor.runUntilIdle();

  EXPECT_EQ(alive, 1);
  EXPECT_TRUE(first.isCancelled() && first.isDone());
  EXPECT_FALSE(model->monitor.isCancelled());
  EXPECT_FALSE(*model->busy);
}

// Restarting the keep-alive cancels the previous task, which finishes, while the new one keeps
// running. No auth call happens within an idle run.
TEST_F(AppModelTest, StartingTheKeepAliveAgainCancelsThePreviousLoop) {
  model->startSessionKeepAlive();
  const auto first = model->sessionKeepAlive;
  model->startSessionKeepAlive();
  executor.runUntilIdle();
  EXPECT_TRUE(first.isDone());
  EXPECT_FALSE(model->sessionKeepAlive.isDone());
  EXPECT_TRUE(auth->calls.empty());
}

// The work task holds a strong reference to the model until its operation ends; the keep-alive
// does not. So once the gate opens after the reset, the model is freed.
TEST_F(AppModelTest, TheWorkTaskKeepsTheModelAliveAndTheKeepAliveDoesNot) {
  std::weak_ptr<AppModel> weak = model;
  Gate gate;
  performGated(&gate);
  model->startSessionKeepAlive();
  executor.runUntilIdle();
  const auto keepAlive = model->sessionKeepAlive;
  model.reset();
  EXPECT_FALSE(weak.expired());  // the work task holds it
  gate.open();
  executor.runUntilIdle();
  EXPECT_TRUE(weak.expired());
  // 300 s matches the 300'000'000'000 ns interval checked in the construction test.
  executor.advance(300s);  // the keep-alive finds the model gone and ends
  EXPECT_TRUE(keepAlive.isDone());
  EXPECT_TRUE(auth->calls.empty());
}

}  // namespace
}  // namespace vz
