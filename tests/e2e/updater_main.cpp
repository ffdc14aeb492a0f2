// The program as the update journey runs it: the assembly of the shipped
// program, with an updater that asks the journey's loopback server, trusts
// the journey's certificate authority and signing key, and holds the
// relaunch until the journey has looked at the locked windows.
//
// Built as its own executable and never installed. The shipped program takes
// its update address and key from the build alone: no page, file, network
// answer or environment variable can change them there.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/entry/run.h"
#include "core/blocking_pool.h"
#include "shell/configuration.h"
#include "shell/desktop_shell.h"
#include "updater/facility.h"

namespace {

using namespace tarvilo;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The relaunch waits until the journey creates the gate file, then runs as
// in the shipped program (this process becomes the installed one).
FacilityHandler gated(FacilityHandler relaunch, std::string gate) {
  return [relaunch = std::move(relaunch), gate = std::move(gate)](Shell& shell, const std::string& window,
                                                                  const Json& args, Reply reply) {
    auto held = std::make_shared<Reply>(std::move(reply));
    Shell* sh = &shell;
    spawn_blocking([relaunch, gate, sh, window, args, held] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (::access(gate.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > deadline) return held->answer(fail("the relaunch gate never opened"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      relaunch(*sh, window, args, std::move(*held));
    });
  };
}

ShellBuilder::FacilityList journey_updater(const AppConfiguration& config) {
  auto options = updater_facility_options(config.updater, config.version);
  options.config.endpoints = {env("TARVILO_E2E_UPDATE_MANIFEST")};
  options.config.public_key = env("TARVILO_E2E_UPDATE_KEY");
  options.config.http.ca_file = env("TARVILO_E2E_UPDATE_CA");
  auto facilities = updater_facilities(std::move(options));
  for (auto& [name, handler] : facilities)
    if (name == "plugin:updater|relaunch") handler = gated(std::move(handler), env("TARVILO_E2E_RELAUNCH_GATE"));
  return facilities;
}

}  // namespace

int main(int argc, char** argv) {
  return run_program(argc, argv, [](ShellBuilder& builder) { builder.updater(journey_updater); });
}
