// tessil-device-sim: a fleet of simulated Tessil Mobile devices on an MQTT
// broker. Each device registers, takes its configuration, writes and logic
// images from the agent, restarts on a firmware update and reports its state.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "agentkit/logger.h"
#include "common/host_port.h"
#include "common/termination_signals.h"
#include "device_fleet.h"

namespace {

// Rejects space, control characters, anything outside 0x21..0x7e (a negative char included), and
// the MQTT level separator and wildcards. An empty string passes, so callers check for emptiness
// separately.
bool ValidTopicText(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '/' && c != '+' && c != '#';
  });
}

// Truncates toward zero: 0.2 s gives 200 ms, and 0.0004 s gives 0 ms.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace

int main(int argc, char** argv) {
  // This is done before anything else, ahead of the fleet's scheduler thread; the loop at the end
  // picks the signals up through WaitForTerminationSignal.
  simtools::BlockTerminationSignals();

  CLI::App app{"Simulated Tessil Mobile devices for tessil-agent, on an MQTT broker.",
               "tessil-device-sim"};
  // These defaults are what capture_default_str shows in --help. FleetOptions fields with no
  // option here keep their own defaults.
  std::string broker = "127.0.0.1:1883";
  int count = 1;
  std::string prefix = "SIM-";
  int first_index = 1;
  std::string modules = "CH8_DI_M12,CH8_DO_M12,CH4_AI_INPUT";
  std::string firmware = "2.0.0";
  std::string fota_firmware;
  double abnormal_rate = 0.0;
  int qos = 1;
  double register_retry = 10.0;
  double restart_delay = 3.0;
  double summary_interval = 5.0;
  uint64_t seed = 1;
  bool verbose = false;
  app.add_option("--broker", broker, "MQTT broker (host:port, or tcp://host:port)")
      ->capture_default_str();
  app.add_option("--count", count, "number of devices")
      ->capture_default_str()
      ->check(CLI::Range(1, 10000));
  app.add_option("--prefix", prefix,
                 "identifier prefix; devices are <prefix>0001, <prefix>0002, ...")
      ->capture_default_str();
  app.add_option("--first-index", first_index, "number of the first device")
      ->capture_default_str()
      ->check(CLI::Range(0, 99999999));
  app.add_option("--modules", modules,
                 "module list of each device, comma separated; several lists separated by ';' "
                 "are given to the devices in turn")
      ->capture_default_str();
  app.add_option("--firmware", firmware, "firmware version the devices report")
      ->capture_default_str();
  app.add_option("--fota-firmware", fota_firmware,
                 "firmware version after a firmware update (default: last number + 1)");
  app.add_option("--abnormal-rate", abnormal_rate,
                 "chance (0 to 1) that a state message reports one faulty channel")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--qos", qos, "MQTT quality of service of every publication")
      ->capture_default_str()
      ->check(CLI::IsMember({0, 1}));
  app.add_option("--register-retry", register_retry,
                 "seconds between registrations until a configuration arrives")
      ->capture_default_str()
      ->check(CLI::Range(0.2, 600.0));
  app.add_option("--restart-delay", restart_delay,
                 "seconds a device stays away when it restarts for a firmware update")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 600.0));
  app.add_option("--summary-interval", summary_interval, "seconds between summary lines (0: none)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--seed", seed, "seed of the simulated inputs")->capture_default_str();
  app.add_flag("--verbose", verbose, "log every configuration and write a device applies");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help ends normally; every option error ends with status 2.
    app.exit(e);
    // CLI11 gives --help exit code 0; every other parse error becomes status 2, like the usage
    // checks below.
    return e.get_exit_code() == 0 ? 0 : 2;
  }

  auto fail_usage = [&](const std::string& message) {
    std::cerr << "tessil-device-sim: " << message << "\nRun with --help for more information.\n";
    return 2;
  };
  auto address = simtools::ParseHostPort(broker, false, "tcp://");
  if (!address.ok()) return fail_usage("--broker: " + address.error().Message());
  if (prefix.empty() || prefix.size() > 32 || !ValidTopicText(prefix)) {
    return fail_usage("--prefix must be 1 to 32 visible ASCII characters without /, + and #");
  }
  if (firmware.empty() || firmware.size() > 32 || !ValidTopicText(firmware)) {
    return fail_usage("--firmware must be 1 to 32 visible ASCII characters");
  }
  devicesim::FleetOptions options;
  size_t start = 0;
  // The loop runs while start <= size, so an empty string or a trailing ';' still yields a last,
  // empty piece, which ParseModuleList rejects. "A;B" gives two lists, which devices take in turn.
  while (start <= modules.size()) {
    size_t end = modules.find(';', start);
    if (end == std::string::npos) end = modules.size();
    auto list = devicesim::ParseModuleList(std::string_view(modules).substr(start, end - start));
    if (!list.ok()) return fail_usage("--modules: " + list.error().Message());
    options.module_lists.push_back(std::move(list).value());
    // After the last piece, end equals size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }

  // The logger is set only after all usage checks, so usage errors are written straight to stderr.
  agentkit::SetLogger(
      agentkit::NewConsoleLogger(verbose ? agentkit::LogLevel::kDebug : agentkit::LogLevel::kInfo));
  options.broker_uri = "tcp://" + address->ToString();
  options.count = count;
  options.prefix = prefix;
  options.first_index = first_index;
  options.firmware = firmware;
  options.fota_firmware = fota_firmware;
  options.abnormal_rate = abnormal_rate;
  options.qos = qos;
  // Only register_retry and restart_delay come from the command line; reconnect_delay, keep_alive
  // and tick keep their FleetOptions defaults.
  options.register_retry = Millis(register_retry);
  options.restart_delay = Millis(restart_delay);
  options.seed = seed;

  devicesim::DeviceFleet fleet(options);
  // A start failure ends with status 1, which keeps status 2 for usage errors.
  if (agentkit::Error err = fleet.Start()) {
    std::cerr << "tessil-device-sim: " << err.Message() << "\n";
    return 1;
  }
  agentkit::Log().Info("Devices started",
                       {{"address", options.broker_uri},
                        {"info", fmt::format("{} device(s) from {}", count,
                                             devicesim::DeviceIdentifier(prefix, first_index))}});
  int signal = 0;
  // A return of 0 is treated as a timeout. With an interval, each timeout logs a summary line and
  // the wait starts again; with 0, the wait has no limit.
  while (signal == 0) {
    if (summary_interval <= 0) {
      signal = simtools::WaitForTerminationSignal();
    } else {
      signal = simtools::WaitForTerminationSignal(Millis(summary_interval));
      if (signal == 0) agentkit::Log().Info("Summary: " + fleet.SummaryLine());
    }
  }
  // The final summary is logged before Stop, while the devices are still connected; Flush comes
  // last, after the lines logged during Stop.
  agentkit::Log().Info("Stopping: " + fleet.SummaryLine());
  fleet.Stop();
  agentkit::Log().Flush();
  return 0;
}
