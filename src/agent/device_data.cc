// Device data and connection messages: state messages become property value
// updates, connection signals become thing states, and incomplete devices
// are asked to restart so that their next registration rebuilds them.
//
// The handlers run on the MQTT delivery thread and only split the topic, look
// the device up, check its mode, log and queue a device task.

#include <string_view>
#include <utility>
#include <vector>

#include "agent/tessil_agent.h"
#include "agentkit/logger.h"
#include "agentkit/utils/split_string.h"
#include "mqtt/connection_signal.h"

namespace agent {

using agentkit::Error;
using agentkit::Log;
using gateway::ComState;

namespace {

constexpr std::string_view kRestartRequested =
    "Incomplete device: trying to restart it automatically (if the device does not restart, "
    "please do it manually)";
constexpr std::string_view kRestartManually = "Incomplete device: please restart it manually";

}  // namespace

void tessilAgent::HandleValueUpdates(const std::string& topic, const std::string& payload) {
  LifePtr life = CurrentLife(/*ready_only=*/true);
  if (!life) return;
  Log().Debug("Received data message", {{"topic", topic}});
  std::vector<std::string_view> segments = agentkit::SplitStringView(topic, '/');
  if (segments.size() < 2) return;
  std::string identifier(segments.back());

  agentkit::Result<device::DevicePtr> found = life->cache->Find(identifier);
  if (!found.ok()) {
    Log().Error("Error receiving data", {{"identifier", identifier}, {"error", found.error()}});
    return;
  }
  const device::DevicePtr& record = found.value();
  const uint64_t thing_id = record->ThingId();
  switch (record->Mode()) {
    case ComState::TERMINATED:
      // The restart request is published and awaited in a task: waiting for
      // the broker's acknowledgement here would block the very thread that
      // reads it.
      SubmitDeviceTask(thing_id,
                       [this, life, record, identifier] { RestartTask(life, record, identifier); });
      return;
    case ComState::READY:
      SubmitDeviceTask(thing_id, [this, life, record, payload, identifier] {
        StateTask(life, record, payload, identifier);
      });
      return;
    default:
      Log().Warn("Device is not ready", {{"thing-id", thing_id}, {"identifier", identifier}});
      return;
  }
}

void tessilAgent::RestartTask(const LifePtr& life, const device::DevicePtr& record,
                              const std::string& identifier) {
  if (life->Over()) return;
  const uint64_t thing_id = record->ThingId();
  bool published = false;
  agentkit::Result<std::string> fota = record->CreateFOTAMessage();
  if (fota.ok()) published = !publish(*life, "fota", identifier, std::move(fota.value()));
  if (life->Over()) return;
  const std::string_view reason = published ? kRestartRequested : kRestartManually;
  life->service->UpdateThingState(thing_id, "warning", {agentkit::WithReason("{}", reason)});
  Log().Warn(reason, {{"thing-id", thing_id}, {"identifier", identifier}});
}

void tessilAgent::StateTask(const LifePtr& life, const device::DevicePtr& record,
                            const std::string& payload, const std::string& identifier) {
  if (life->Over()) return;
  const uint64_t thing_id = record->ThingId();
  agentkit::Result<std::vector<agentkit::PropertyDelta>> deltas =
      record->ProcessStateMessage(payload);
  if (!deltas.ok()) {
    Log().Error("Error processing state message",
                {{"thing-id", thing_id}, {"identifier", identifier}, {"error", deltas.error()}});
    return;
  }
  life->service->UpdatePropertyValue(thing_id, std::move(deltas.value()));
  if (record->EnableStateUpdate()) {
    record->Connect();
    life->service->UpdateThingState(thing_id, "online", {});
  }
}

void tessilAgent::HandleConnections(const std::string& topic, const std::string& payload) {
  LifePtr life = CurrentLife(/*ready_only=*/true);
  if (!life) return;
  Log().Debug("Received connection message", {{"topic", topic}});
  std::vector<std::string_view> segments = agentkit::SplitStringView(topic, '/');
  if (segments.size() < 3) return;
  std::string identifier(segments[segments.size() - 2]);
  agentkit::Result<device::DevicePtr> found = life->cache->Find(identifier);
  if (!found.ok()) return;
  device::DevicePtr record = found.value();
  SubmitDeviceTask(record->ThingId(),
                   [this, life, record, payload] { ConnectionTask(life, record, payload); });
}

void tessilAgent::ConnectionTask(const LifePtr& life, const device::DevicePtr& record,
                                 const std::string& payload) {
  if (life->Over()) return;
  const uint64_t thing_id = record->ThingId();
  std::string_view message;
  if (mqttlink::IsConnectSignal(payload)) {
    record->Connect();
    life->service->UpdateThingState(thing_id, "online", {});
    message = "Device connected";
  } else if (mqttlink::IsDisconnectSignal(payload)) {
    record->Disconnect();
    life->service->UpdateThingState(thing_id, "offline", {});
    // The first state message after the device's return reports it online.
    record->ResetDoOnce();
    message = "Device disconnected";
  }
  agentkit::Result<std::string> identifier = record->MainIdentifier();
  if (!identifier.ok()) {
    Log().Error(message, {{"thing-id", thing_id}, {"err", identifier.error()}});
  } else {
    Log().Debug(message, {{"thing-id", thing_id}, {"identifier", identifier.value()}});
  }
}

}  // namespace agent
