// A fixture for the controller's dealings with the provider: a controller over
// a scripted engine, against the provider's backend on loopback.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "../local_http.h"
#include "../qt_wait.h"
#include "controllers/vpn_controller.h"
#include "fake_engine.h"
#include "recording_backend.h"

namespace orvu::test {

class BackendControllerTest : public ::testing::Test {
 protected:
  // `settings` are localSettings(web.http()) plus what the test needs; the
  // controller's change notifications are counted.
  void makeController(const AppSettings& settings, ControllerTimings timings = {}) {
    controller = std::make_unique<VpnController>(engine, prefs, http, settings, timings);
    QObject::connect(controller.get(), &VpnController::changed, [this] { ++notifications; });
  }

  // Imports the provider's subscription, which the test serves at /sub/abc123,
  // and lets its follow-up requests pass unrecorded.
  void importProviderKey() {
    ASSERT_TRUE(QCoro::waitFor(
        controller->keys().importFromRaw(QString::fromStdString(web.http("/sub/abc123")))));
    spinFor(std::chrono::milliseconds(50));
    backend.taken();
  }

  RecordingBackend backend;
  LocalHttp web{[this](httplib::Server& s) { backend.route(s); }};
  HttpClient http;
  FakeEngine engine;
  MemoryPreferences prefs;
  std::unique_ptr<VpnController> controller;
  int notifications = 0;
};

}  // namespace orvu::test
