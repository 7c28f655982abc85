/*
 * Plays a device on the MQTT broker for the tests: it registers, sends encoded state messages and
 * records what the agent publishes under its own topic prefix. Connect must come first; it sets up
 * the client and the message callback, which files incoming messages by their last topic level
 * into received_, guarded by mu_, and wakes waiters through cv_. GoOnline and Drop simulate the
 * device's connection signals by running a separate mosquitto_sub process whose will the broker
 * publishes when that process is killed. The destructor ends both the holder process and the
 * client connection.
 */
#include "integration/sim_device.h"

#include <fcntl.h>
#include <mqtt/async_client.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <thread>

namespace integration {

namespace {

using namespace std::chrono_literals;

// Upper bound for every token wait, from connect and subscribe to publish and the final
// disconnect.
constexpr auto kWait = 20s;

}  // namespace

SimDevice::SimDevice(uint16_t port, std::string identifier, std::string root)
    : port_(port), identifier_(std::move(identifier)), root_(std::move(root)) {}

// Drop comes first, so the holder dies and the broker publishes the offline will before the client
// disconnects; exceptions are swallowed so the destructor cannot throw.
SimDevice::~SimDevice() {
  Drop();
  if (client_) {
    try {
      if (client_->is_connected()) client_->disconnect(0)->wait_for(kWait);
    } catch (const std::exception&) {
    }
  }
}

// The client id is "sim-" plus the identifier, so two SimDevices with the same identifier on one
// broker would share a client id.
agentkit::Error SimDevice::Connect() {
  try {
    client_ = std::make_unique<mqtt::async_client>("tcp://127.0.0.1:" + std::to_string(port_),
                                                   "sim-" + identifier_,
                                                   mqtt::create_options(MQTTVERSION_3_1_1));
    const std::string prefix = root_ + "/" + identifier_ + "/";
    // The callback is installed before connecting, so no message that arrives right after the
    // subscription is missed.
    client_->set_message_callback([this, prefix](mqtt::const_message_ptr msg) {
      const std::string& topic = msg->get_topic();
      // rfind with position 0 is a starts-with test; topics outside this device's prefix are
      // ignored.
      if (topic.rfind(prefix, 0) != 0) return;
      std::string kind = topic.substr(prefix.size());
      // The subscription below also matches the connection topic this device publishes on itself,
      // so those signals are left out.
      if (kind == "connection") return;  // our own signals
      {
        std::lock_guard lock(mu_);
        received_.push_back({kind, msg->get_payload_str()});
      }
      cv_.notify_all();
    });
    auto options = mqtt::connect_options_builder().clean_session(true).finalize();
    if (!client_->connect(options)->wait_for(kWait)) return agentkit::Error::New("connect timeout");
    // Subscribes at QoS 1 to one level under the prefix, so "<root>/<id>/config" is recorded with
    // kind "config".
    if (!client_->subscribe(prefix + "+", 1)->wait_for(kWait)) {
      return agentkit::Error::New("subscribe timeout");
    }
  } catch (const std::exception& e) {
    return agentkit::Errorf("sim device: {}", e.what());
  }
  return {};
}

// Publishes at QoS 1 without retain and waits for completion; wait_for returns false on timeout,
// which becomes an error.
agentkit::Error SimDevice::Publish(const std::string& topic, const std::string& payload) {
  if (!client_) return agentkit::Error::New("not connected");
  try {
    auto token = client_->publish(topic, payload.data(), payload.size(), 1, false);
    if (!token->wait_for(kWait)) return agentkit::Error::New("publish timeout");
  } catch (const std::exception& e) {
    return agentkit::Errorf("sim device: {}", e.what());
  }
  return {};
}

// Registration goes to the root topic itself, not to the device's own topic; with no identifiers
// given, the device's own identifier is used.
agentkit::Error SimDevice::Register(const std::vector<tessilv2::ModuleType>& modules,
                                    const std::string& firmware,
                                    std::vector<std::string> identifiers) {
  tessilv2::Registration reg;
  if (identifiers.empty()) identifiers.push_back(identifier_);
  for (const std::string& id : identifiers) reg.add_identifiers(id);
  for (tessilv2::ModuleType m : modules) reg.add_module_types(m);
  reg.set_fw_version(firmware);
  return Publish(root_, reg.SerializeAsString());
}

agentkit::Error SimDevice::SendState(const std::string& state_payload) {
  return Publish(root_ + "/" + identifier_, state_payload);
}

// Drop first means at most one holder runs at a time. mosquitto_sub connects with keepalive 5,
// subscribes to an unused topic only to stay connected, and leaves an empty QoS 1 will on the
// connection topic.
agentkit::Error SimDevice::GoOnline() {
  Drop();
  const std::string port = std::to_string(port_);
  const std::string will_topic = root_ + "/" + identifier_ + "/connection";
  const std::string client_id = "sim-will-" + identifier_;
  std::vector<std::string> argv = {"/usr/bin/mosquitto_sub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   port,
                                   "-i",
                                   client_id,
                                   "-k",
                                   "5",
                                   "-t",
                                   will_topic + "/unused",
                                   "--will-topic",
                                   will_topic,
                                   "--will-payload",
                                   "",
                                   "--will-qos",
                                   "1"};
  // The argument pointers point into argv and are built before fork, so the child only has to
  // redirect its output and exec.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The holder is killed if the test process dies; the getppid check covers a parent that died
    // before prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  if (pid < 0) return agentkit::Error::New("cannot start the will holder");
  will_holder_ = pid;
  // Give the holder time to connect before the signal goes out, so that a
  // later Drop always finds its will registered.
  std::this_thread::sleep_for(300ms);
  // Publishes the single 0x01 byte on the connection topic, which the agent takes as the device
  // coming online.
  return Publish(will_topic, std::string("\x01", 1));
}

// SIGKILL keeps mosquitto_sub from disconnecting cleanly, so the broker publishes its will;
// waitpid reaps the child, and -1 makes any further Drop a no-op.
void SimDevice::Drop() {
  if (will_holder_ <= 0) return;
  kill(will_holder_, SIGKILL);
  int status = 0;
  waitpid(will_holder_, &status, 0);
  will_holder_ = -1;
}

std::vector<DeviceMessage> SimDevice::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<DeviceMessage> SimDevice::Received(const std::string& kind) const {
  std::vector<DeviceMessage> out;
  std::lock_guard lock(mu_);
  for (const DeviceMessage& m : received_) {
    if (m.kind == kind) out.push_back(m);
  }
  return out;
}

// Counts every message of the kind received so far, so n is a running total: a second config means
// waiting with n = 2; returns false on timeout.
bool SimDevice::WaitFor(const std::string& kind, size_t n,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const DeviceMessage& m : received_) count += m.kind == kind;
    return count >= n;
  });
}

void SimDevice::ClearReceived() {
  std::lock_guard lock(mu_);
  received_.clear();
}

// A module with a digital value gets that one byte (cast to char) and ignores analog; otherwise
// its analog values are added in order. For example {0x40, {}} gives one digital byte and {{}, {7,
// 8, 9, 10}} gives four analog values.
std::string StatePayload(int32_t csq, const std::vector<ModuleState>& modules) {
  tessilv2::State state;
  state.set_csq(csq);
  for (const ModuleState& spec : modules) {
    tessilv2::State::ModuleState* ms = state.add_module_state();
    if (spec.digital) {
      ms->mutable_digital()->set_values(std::string(1, static_cast<char>(*spec.digital)));
    } else {
      for (int32_t v : spec.analog) ms->mutable_analog()->add_values(v);
    }
  }
  return state.SerializeAsString();
}

}  // namespace integration
