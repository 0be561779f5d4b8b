#include "tests/ui/ui_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/async/sleep.h"

namespace vz::test {

std::string testText(const std::string& language, const std::string& key) {
  static const std::map<std::string, std::map<std::string, std::string>> tables{
      {"en",
       {{"connected", "Connected"},
        {"disconnected", "Not connected"},
        {"showApp", "Open VudedareZOR"},
        {"quit", "Quit"},
        {"disconnect", "Disconnect"},
        {"connect", "Connect"}}},
      {"de",
       {{"connected", "Verbunden"},
        {"disconnected", "Nicht verbunden"},
        {"showApp", "VudedareZOR öffnen"},
        {"quit", "Beenden"},
        {"disconnect", "Trennen"},
        {"connect", "Verbinden"}}},
  };
  const auto table = tables.find(language);
  if (table == tables.end()) return testText("en", key);
  const auto text = table->second.find(key);
  return text == table->second.end() ? key : text->second;
}

ScriptedSource::ScriptedSource(Executor& executor, bool preview, std::vector<std::string> arguments)
    : FakeModelSource(executor, std::move(arguments), testText), preview_(preview) {}

void ScriptedSource::start() {
  ++startCalls;
  if (preview_) FakeModelSource::start();
}

Task<> ScriptedSource::prepareForQuit() {
  ++prepareForQuitCalls;
  auto release = release_;
  while (!*release) co_await sleep(std::chrono::milliseconds(5));
  cleanUpFinished = true;
}

void ScriptedSource::finishCleanUp() { *release_ = true; }

void fillSignedIn(ScriptedSource& source, Date now) {
  Customer customer;
  customer.id = "c1";
  customer.email = "ana@example.test";
  customer.emailVerified = true;
  customer.accountStatus = "ACTIVE";
  source.setCustomer(customer);
  source.setAccess(Access{.allowed = true});
  Subscription subscription;
  subscription.status = "active";
  subscription.plan = Subscription::Plan{"  Tavix  "};
  subscription.paidUntil = now + std::chrono::hours(24);
  source.setSubscription(subscription);
  source.setLocations({Location{.id = "eu", .name = "Europe", .allowed = true, .available = true},
                       Location{.id = "us", .name = "USA", .allowed = true, .available = true}});
  source.setSelectedLocation("eu");
  source.setPhase("disconnected");
}

WindowFixture::WindowFixture(ScriptedSource& source, Executor& executor)
    : bridge((qtApp(), source), executor), window(bridge) {
  window.view().show();
  settle();
}

QQuickItem* WindowFixture::item(const std::string& name) const {
  auto* object = window.find(QString::fromStdString(name));
  EXPECT_NE(object, nullptr) << "no item named " << name;
  return qobject_cast<QQuickItem*>(object);
}

bool WindowFixture::shown(const std::string& name) const {
  QQuickItem* it = item(name);
  return it && it->isVisible();
}

bool WindowFixture::enabled(const std::string& name) const {
  QQuickItem* it = item(name);
  return it && it->isEnabled();
}

QString WindowFixture::text(const std::string& name) const {
  QQuickItem* it = item(name);
  return it ? it->property("text").toString() : QString();
}

void WindowFixture::settle() const { runQtFor(std::chrono::milliseconds(10)); }

}  // namespace vz::test
