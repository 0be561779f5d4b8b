// Persisting the installation record and making sure a usable device registration exists.
#include <gtest/gtest.h>

#include "app/model/app_model.h"
#include "app/model/device_identity.h"
#include "app/platform/process_info.h"
#include "core/async/task_context.h"
#include "core/client_error.h"
#include "core/http_failure.h"
#include "core/json.h"
#include "tests/model/model_fakes.h"

namespace vz {
namespace {

using test::Gate;

constexpr const char* kDeviceID = "0B6C7E1A-2F3D-4E5F-8A9B-1C2D3E4F5A6B";
// The store account under which stored() reads the record; every test starts with it as the
// model's account key.
constexpr const char* kAccount = "installation:https://api.vudedarezor.test:user-1";

// A device body with the given id and status, ACTIVE by default.
std::string deviceJSON(const std::string& id, const std::string& status = "ACTIVE") {
  return R"({"id":")" + id + R"(","name":"n","status":")" + status + R"("})";
}

// A JSON array of count devices with ids other-offset onward, then extra: devicePage(2, 0, x)
// lists other-0, other-1 and x.
std::string devicePage(int count, int offset, const std::string& extra = "") {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += deviceJSON("other-" + std::to_string(offset + i));
  }
  if (!extra.empty()) out += (count > 0 ? "," : "") + extra;
  return out + "]";
}

// Persists only after the gate opens, so the test can cancel the task first.
Task<> persistAfter(Gate* gate, AppModel* model) {
  co_await gate->wait();
  model->persistInstallation();
}

class AppModelInstallationTest : public test::ModelTest {
 protected:
  AppModelInstallationTest() { model->accountKey = std::string(kAccount); }

  template <class T>
  TaskHandle<T> run(Task<T> task) {
    auto handle = spawn(executor, std::move(task));
    executor.runUntilIdle();
    return handle;
  }

  Installation stored() const {
    return JSON::makeDecoder().decode<Installation>(store->items().at(kAccount));
  }

  // A record that already has a device id, so ensureDevice looks the device up instead of
  // registering it.
  void registeredDevice() {
    model->installation = Installation{Bytes(32, 1), RegisterDevice("n", "LINUX", "k", "v"), "R",
                                       std::string(kDeviceID), std::nullopt};
  }

  // Returns the ClientError case the task threw; adds a test failure and returns operationFailed
  // when it threw none.
  ClientError::Case failureOf(const TaskHandle<std::string>& handle) {
    EXPECT_TRUE(handle.isDone());
    try {
      handle.result();
    } catch (const ClientError& e) {
      return e.errorCase();
    }
    ADD_FAILURE() << "no ClientError";
    return ClientError::operationFailed;
  }
};

TEST_F(AppModelInstallationTest, FirstRegistrationStoresTheRecordBeforeSendingAndTheIdAfter) {
  int writesWhenPosted = -1;
  transport->respond([&](const URLRequest&) {
    // The record must already be written once when the POST goes out, holding the key pair and
    // idempotency key it sends.
    writesWhenPosted = store->writeCount();
    const auto body = deviceJSON(kDeviceID);
    return HTTPResponse{Bytes(body.begin(), body.end()), 201};
  });
  const auto handle = run(model->ensureDevice());

  EXPECT_EQ(handle.result(), kDeviceID);
  EXPECT_EQ(writesWhenPosted, 1);
  EXPECT_EQ(store->writeCount(), 2);
  EXPECT_EQ(requestLines(), std::vector<std::string>{"POST /api/v1/devices"});
  const auto record = stored();
  EXPECT_EQ(record.deviceID, kDeviceID);
  EXPECT_EQ(requestHeader(0, "Idempotency-Key"), record.registrationKey);
  EXPECT_TRUE(UUID::isCanonical(record.registrationKey));
  EXPECT_EQ(record.privateKey.size(), 32u);

  const auto body = JSON::Decoder::parse(requestBody(0));
  EXPECT_EQ(body["platform"], "LINUX");
  EXPECT_EQ(body["clientVersion"], "linux/0.1.0");
  EXPECT_EQ(body["name"], DeviceIdentity::displayName(ProcessInfo::hostName()));
  // 44 base64 characters, the encoding of a 32-byte key.
  EXPECT_EQ(body["publicKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(requestBody(0), JSON::makeEncoder().encode(record.registration));
}

TEST_F(AppModelInstallationTest, ARefusedRegistrationIsRepeatedWithTheSameBodyAndKey) {
  // A revoked device and a non-UUID id both count as an invalid reply: no device id is stored, and
  // a second call must resend the same body and key without a new key pair.
  for (const auto& reply : {deviceJSON(kDeviceID, "REVOKED"), deviceJSON("not-a-uuid")}) {
    model->installation.reset();
    store->setItems({});
    transport->requests.clear();
    transport->reply(201, reply);
    EXPECT_EQ(failureOf(run(model->ensureDevice())), ClientError::invalidResponse) << reply;
    EXPECT_EQ(stored().deviceID, std::nullopt);
    const auto first = stored();

    transport->reply(201, reply);
    EXPECT_EQ(failureOf(run(model->ensureDevice())), ClientError::invalidResponse);
    ASSERT_EQ(transport->requests.size(), 2u);
    EXPECT_EQ(requestBody(1), requestBody(0));
    EXPECT_EQ(requestHeader(1, "Idempotency-Key"), requestHeader(0, "Idempotency-Key"));
    EXPECT_EQ(stored(), first);  // no new key pair
  }
}

TEST_F(AppModelInstallationTest, AFailedRegistrationRequestLeavesTheRecordWithoutDevice) {
  transport->reply(500, test::problemJSON("INTERNAL", "req-9"));
  const auto handle = run(model->ensureDevice());
  EXPECT_THROW(handle.result(), HTTPFailure);
  // The only write is the record stored before the POST; the failure adds none.
  EXPECT_EQ(store->writeCount(), 1);
  EXPECT_EQ(model->installation->deviceID, std::nullopt);
}

TEST_F(AppModelInstallationTest, AKnownDeviceIsLookedUpPageByPage) {
  const std::string mine = deviceJSON(kDeviceID);
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    std::optional<ClientError::Case> failure;
  };
  // Pages hold 100 devices; the lookup stops at the device, at an empty page or at a short one:
  // "position 250" takes offsets 0, 100 and 200, and 99 devices end the search after one request.
  const std::vector<Case> cases{
      {"first page", {devicePage(3, 0, mine)}, std::nullopt},
      {"position 250",
       {devicePage(100, 0), devicePage(100, 100), devicePage(50, 200, mine)},
       std::nullopt},
      {"full page then empty", {devicePage(100, 0), "[]"}, ClientError::deviceUnavailable},
      {"short page without it", {devicePage(99, 0)}, ClientError::deviceUnavailable},
      {"not active",
       {devicePage(2, 0, deviceJSON(kDeviceID, "REVOKED"))},
       ClientError::deviceUnavailable},
  };
  for (const auto& c : cases) {
    registeredDevice();
    transport->requests.clear();
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      route("GET /api/v1/devices?offset=" + std::to_string(i * 100) + "&limit=100", 200,
            c.pages[i]);
    }
    const auto handle = run(model->ensureDevice());
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.pages.size(); ++i) {
      expected.push_back("GET /api/v1/devices?offset=" + std::to_string(i * 100) + "&limit=100");
    }
    EXPECT_EQ(requestLines(), expected) << c.name;
    if (c.failure) {
      EXPECT_EQ(failureOf(handle), *c.failure) << c.name;
    } else {
      EXPECT_EQ(handle.result(), kDeviceID) << c.name;
    }
    // A lookup writes nothing and keeps the device id even when the device is unavailable.
    EXPECT_EQ(store->writeCount(), 0) << c.name;
    EXPECT_EQ(model->installation->deviceID, kDeviceID) << c.name;
  }
}

TEST_F(AppModelInstallationTest, PersistingNeedsARecordAnAccountAndALiveTask) {
  registeredDevice();
  model->accountKey.reset();
  // Persisting without an account key throws.
  EXPECT_THROW(model->persistInstallation(), ClientError);

  model->accountKey = std::string(kAccount);
  Gate gate;
  const auto handle = spawn(executor, persistAfter(&gate, model.get()));
  executor.runUntilIdle();
  // The task is cancelled while it waits, so once the gate opens persisting must throw
  // CancellationError and write nothing.
  handle.cancel();
  gate.open();
  executor.runUntilIdle();
  EXPECT_THROW(handle.result(), CancellationError);
  EXPECT_EQ(store->writeCount(), 0);

  model->persistInstallation();
  EXPECT_EQ(stored(), *model->installation);
}

TEST_F(AppModelInstallationTest, AStoreFailureOfANewRecordKeepsItInMemoryAndSendsNothing) {
  // A failing write of the new record ends ensureDevice with keychainFailure before any request,
  // and the record stays in memory.
  store->setFailures({.write = true});
  EXPECT_EQ(failureOf(run(model->ensureDevice())), ClientError::keychainFailure);
  EXPECT_TRUE(model->installation.has_value());
  EXPECT_TRUE(transport->requests.empty());
}

}  // namespace
}  // namespace vz
