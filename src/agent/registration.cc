// Registration: a device announces itself on the root topic and gets a full
// configuration cycle. Unknown devices get a new thing (new-device flow);
// known ones are compared with what the gateway holds and updated
// (re-registration flow). Both flows run on the registration pool and end by
// setting the record's mode, which tells the other handlers whether the
// device is ready.

#include <google/protobuf/util/message_differencer.h>

#include <any>
#include <utility>

#include "agent/tessil_agent.h"
#include "agentkit/logger.h"
#include "agentkit/value/command_builder.h"
#include "device/thing_description.h"
#include "device/vocabulary.h"

namespace agent {

using agentkit::Error;
using agentkit::Log;
using gateway::CommandRequest;
using gateway::ComState;
using google::protobuf::Struct;
using google::protobuf::Value;

namespace {

// The members a re-registration compares, in this order. The device keeps
// its current "interval" and "auto.delivery": those belong to the gateway.
constexpr const char* kComparedMembers[] = {"modules", "identifiers", "firmware"};

// Returns a pointer into s for the member, or nullptr when it is absent; the pointer is valid only
// while s is unchanged.
const Value* Member(const Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

// A failed identifier lookup becomes an empty string, which callers take to mean there is nothing
// to map or publish under.
std::string MainIdentifierOrEmpty(const device::Device& record) {
  agentkit::Result<std::string> id = record.MainIdentifier();
  return id.ok() ? id.value() : std::string();
}

// Removes a registration mark when the flow ends, whichever way it ends.
class RegistrationMark {
 public:
  RegistrationMark(CachePtr cache, std::string identifier)
      : cache_(std::move(cache)), identifier_(std::move(identifier)) {}
  ~RegistrationMark() { Release(); }
  RegistrationMark(const RegistrationMark&) = delete;
  RegistrationMark& operator=(const RegistrationMark&) = delete;

  // Resetting cache_ makes a second call, including the one from the destructor, do nothing, so an
  // early Release cannot delete a mark twice.
  void Release() {
    if (cache_) cache_->DeleteRegistration(identifier_);
    cache_.reset();
  }

 private:
  CachePtr cache_;
  std::string identifier_;
};

}  // namespace

// Acts only while the agent is READY. The payload is decoded and its first identifier is looked up
// in the cache. An unknown identifier queues a new-device flow on the registration pool, while a
// known one goes to KnownDevice on this thread. When the pool queue is full, the registration is
// dropped with a warning.
void tessilAgent::HandleRegistrations(const std::string& payload) {
  LifePtr life = CurrentLife(/*ready_only=*/true);
  if (!life) return;
  Log().Debug("Received registration message");
  agentkit::Result<device::ThingDescription> decoded = device::UnmarshalRegistration(payload);
  if (!decoded.ok()) {
    Log().Error("Error during registration", {{"err", decoded.error()}});
    return;
  }
  // Decoding guarantees at least one identifier.
  std::string identifier = decoded->Registration.identifiers(0);
  agentkit::Result<device::DevicePtr> found = life->cache->Find(identifier);
  if (!found.ok()) {
    bool queued = SubmitRegistration(
        [this, life, identifier, description = std::move(decoded->Attributes)]() mutable {
          NewDeviceFlow(life, identifier, std::move(description));
        });
    if (!queued) {
      Log().Warn("Registration dropped: too many pending registrations",
                 {{"identifier", identifier}});
    }
    return;
  }
  KnownDevice(life, found.value(), identifier, std::move(decoded->Attributes));
}

// Refuses a record already in INITIALIZE. Otherwise it sets INITIALIZE before queueing the flow,
// so a second registration of the same device arriving meanwhile is refused. The previous mode
// goes with the task so the flow can force a rebuild after TERMINATED, and it is restored when the
// queue is full.
void tessilAgent::KnownDevice(const LifePtr& life, const device::DevicePtr& record,
                              const std::string& identifier, Struct description) {
  const uint64_t thing_id = record->ThingId();
  Log().Info("Existing device reconnected", {{"thing-id", thing_id}, {"identifier", identifier}});
  // Registrations arrive one at a time on the delivery thread, so between
  // this read and the switch to INITIALIZE no other registration of the
  // device can slip in.
  ComStatus previous = record->Mode();
  if (previous == ComState::INITIALIZE) {
    Log().Warn("Device is still registering", {{"thing-id", thing_id}, {"identifier", identifier}});
    return;
  }
  record->UpdateMode(ComState::INITIALIZE);
  bool queued = SubmitRegistration(
      [this, life, record, previous, description = std::move(description)]() mutable {
        ReRegistrationFlow(life, record, std::move(description), previous);
      });
  if (!queued) {
    // Nothing will run for it: leave the record as it was.
    record->UpdateMode(previous);
    Log().Warn("Registration dropped: too many pending registrations",
               {{"thing-id", thing_id}, {"identifier", identifier}});
  }
}

// Runs in this order: life check, registration mark, re-check of the identifier, a synchronous
// CREATE_THING request with the reported description, building the record from the answer, and
// saving it under the thing id. Then the identifier is mapped, the record is rebuilt and
// configured, the delivery event fires, the logic image is sent, and the thing state is set. The
// mode is set last.
void tessilAgent::NewDeviceFlow(const LifePtr& life, std::string identifier, Struct description) {
  if (life->Over()) return;
  // A false result means another flow holds the mark for this identifier; RegistrationMark removes
  // this flow's mark on every return path.
  if (!life->cache->AddRegistration(identifier)) {
    Log().Warn("Device is still registering", {{"identifier", identifier}});
    return;
  }
  RegistrationMark mark(life->cache, identifier);

  // A registration queued while an earlier flow for the same device was
  // still running finds the device made by now: it is a re-registration,
  // not a second thing.
  if (agentkit::Result<device::DevicePtr> found = life->cache->Find(identifier); found.ok()) {
    // The mark is dropped before KnownDevice so the re-registration it may queue is not refused by
    // this flow's own mark.
    mark.Release();
    KnownDevice(life, found.value(), identifier, std::move(description));
    return;
  }

  std::optional<CommandRequest> request =
      agentkit::SingleCommandBuilder()
          .CreateCommand(0, "", CommandRequest::CREATE_THING, &description)
          .Get();
  // Blocks this pool worker for up to options_.request_timeout.
  agentkit::Result<std::vector<gateway::AgentCommand>> answer =
      life->service->SynchronousRequestCommand(std::move(*request), options_.request_timeout);
  if (!answer.ok()) {
    Log().Error("Error during thing creation", {{"err", answer.error()}});
    return;
  }
  // The life may have ended during the blocking request, so the flow stops before touching its
  // cache.
  if (life->Over()) return;
  Log().Debug("Registering new device", {{"identifier", identifier}});

  device::NewDeviceResult built = device::NewSyncTessil(answer.value(), life->ctx, life->service);
  if (built.err) {
    Log().Error("Error during registration", {{"identifier", identifier}, {"err", built.err}});
    if (built.device) {
      // The gateway made the thing but its configuration is unusable: do not
      // leave a thing behind that no device record will ever serve.
      const uint64_t thing_id = built.device->ThingId();
      Log().Error("Removing device due to a critical error",
                  {{"thing-id", thing_id}, {"identifier", identifier}});
      std::optional<CommandRequest> del =
          agentkit::SingleCommandBuilder()
              .CreateCommand(thing_id, "", CommandRequest::DELETE_THING)
              .Get();
      // The delete request is not awaited, and the flow returns without saving a record for the
      // removed thing.
      life->service->ASynchronousRequestCommand(std::move(*del));
    }
    return;
  }

  device::DevicePtr record = built.device;
  const uint64_t thing_id = record->ThingId();
  // When the cache refuses the record, the flow logs and stops: nothing is mapped, published or
  // marked.
  if (Error err = life->cache->Save(thing_id, std::any(record))) {
    Log().Error("Error during registration", {{"identifier", identifier}, {"err", err}});
    return;
  }
  const std::string main_id = MainIdentifierOrEmpty(*record);
  // An empty identifier can never appear in a topic: nothing to map.
  if (!main_id.empty()) life->cache->UpdateIdentifiers(thing_id, main_id);

  // Holds either the Rebuild error or the configuration publish error; either one ends in
  // TERMINATED mode and appears in the delivery event.
  Error config_err;
  if (Error err = record->Rebuild()) {
    Log().Error("Error while configuring new device",
                {{"thing-id", thing_id}, {"identifier", main_id}, {"err", err}});
    config_err = err;
  } else if (!life->Over()) {
    config_err = ConfigureDevice(*life, *record, main_id);
  }
  if (life->Over()) return;
  life->service->TriggerEvent(thing_id, std::string(device::kConfigDeliveryEvent),
                              device::CreateConfigDelivery(config_err));
  // A logic image failure only changes the reported thing state; the mode depends on config_err
  // alone.
  Error logic_err = SendLogicImage(*life, *record, main_id);
  if (logic_err) {
    life->service->UpdateThingState(thing_id, "warning", {agentkit::WithError(logic_err)});
  } else {
    life->service->UpdateThingState(thing_id, "offline", {});
  }
  record->UpdateMode(config_err ? ComState::TERMINATED : ComState::READY);
}

// Needs a non-empty stored configuration, otherwise the record is set TERMINATED. It compares the
// reported modules, identifiers and firmware with the stored ones and sends only those that differ
// to the gateway as UPDATE_THING. On success it merges them into the stored configuration. It then
// rebuilds when needed, configures the device, sends the logic image, writes the default channel
// status and sets the mode.
void tessilAgent::ReRegistrationFlow(const LifePtr& life, const device::DevicePtr& record,
                                     Struct description, ComStatus previous) {
  if (life->Over()) return;
  const uint64_t thing_id = record->ThingId();

  std::optional<gateway::Config> current = record->CloneConfiguration();
  if (!current || current->value().fields().empty()) {
    Log().Error("Configuration error",
                {{"thing-id", thing_id}, {"err", agentkit::ErrConfigNotFound}});
    record->UpdateMode(ComState::TERMINATED);
    return;
  }

  // A description without a struct "configuration" member leaves fresh empty, so every member is
  // skipped and no update is sent.
  Struct fresh;  // stays empty when the description has no configuration
  if (const Value* cfg = Member(description, "configuration");
      cfg != nullptr && cfg->has_struct_value()) {
    fresh = cfg->struct_value();
  }

  Struct updated;
  bool rebuild = false;
  bool identifiers_changed = false;
  // Example: stored modules [A] and reported [A, B], equal identifiers, and firmware not reported.
  // Only modules goes into updated, and rebuild becomes true.
  for (const char* key : kComparedMembers) {
    const Value* now = Member(current->value(), key);
    const Value* reported = Member(fresh, key);
    // A member the device did not report cannot be updated to anything.
    if (reported == nullptr) continue;
    if (now != nullptr && google::protobuf::util::MessageDifferencer::Equals(*now, *reported)) {
      continue;
    }
    (*updated.mutable_fields())[key] = *reported;
    if (std::string_view(key) == "modules") rebuild = true;
    if (std::string_view(key) == "identifiers") identifiers_changed = true;
  }

  if (!updated.fields().empty()) {
    // The merge goes into the optional's own copy; the record changes only through
    // SaveConfiguration after the gateway accepts.
    for (const auto& [key, value] : updated.fields()) {
      (*current->mutable_value()->mutable_fields())[key] = value;
    }
    Struct payload;
    *(*payload.mutable_fields())["configuration"].mutable_struct_value() = updated;
    std::optional<CommandRequest> request =
        agentkit::SingleCommandBuilder()
            .CreateCommand(thing_id, "", CommandRequest::UPDATE_THING, &payload)
            .Get();
    // The request payload is {"configuration": {only the differing members}}.
    agentkit::Result<std::vector<gateway::AgentCommand>> answer =
        life->service->SynchronousRequestCommand(std::move(*request), options_.request_timeout);
    if (!answer.ok()) {
      Log().Error("Configuration error", {{"thing-id", thing_id}, {"err", answer.error()}});
      // A refused update leaves the record's stored configuration as it was and the record
      // TERMINATED.
      record->UpdateMode(ComState::TERMINATED);
      return;
    }
    if (life->Over()) return;
    record->SaveConfiguration(*current);
    if (identifiers_changed) {
      std::string main_id = MainIdentifierOrEmpty(*record);
      if (!main_id.empty()) life->cache->UpdateIdentifiers(thing_id, main_id);
    }
  }

  const std::string identifier = MainIdentifierOrEmpty(*record);
  // A previous TERMINATED mode forces a rebuild even with nothing changed, for example for a
  // record HandleComState marked incomplete.
  if (rebuild || identifiers_changed || previous == ComState::TERMINATED) {
    if (Error err = record->Rebuild()) {
      Log().Error("Error while configuring registered device",
                  {{"thing-id", thing_id}, {"identifier", identifier}, {"err", err}});
      record->UpdateMode(ComState::TERMINATED);
      return;
    }
    if (life->Over()) return;
    std::optional<gateway::Property> logic =
        record->CloneProperty(device::kConfiguredLogicProperty);
    if (logic) {
      const Value* stored = logic->has_value() ? &logic->value() : nullptr;
      // Checks the stored logic image against the rebuilt record. If it no longer builds, the
      // property is reset to its default on both the record and the gateway, so SendLogicImage
      // then sends the default.
      if (!record->CreateLogicImageMessage("configured_logic", stored).ok()) {
        Log().Warn(
            "The previously configured logicimage is no longer compatible and it will be "
            "erased",
            {{"thing-id", thing_id}, {"identifier", identifier}});
        WriteStaticProperty(*life, *record, device::kConfiguredLogicProperty,
                            device::CreateDefaultConfiguredLogic());
      }
    }
  }

  // Runs on every re-registration, whether or not anything changed, so the device always receives
  // a configuration.
  Error config_err = ConfigureDevice(*life, *record, identifier);
  if (life->Over()) return;
  life->service->TriggerEvent(thing_id, std::string(device::kConfigDeliveryEvent),
                              device::CreateConfigDelivery(config_err));
  Error logic_err = SendLogicImage(*life, *record, identifier);
  if (logic_err) {
    life->service->UpdateThingState(
        thing_id, "warning", {agentkit::WithReason("Logic image error: {}", logic_err.Message())});
  } else {
    life->service->UpdateThingState(thing_id, "offline", {});
  }
  // Each re-registration resets the channel status to its default on the record and on the
  // gateway.
  WriteStaticProperty(*life, *record, device::kChannelStatusProperty,
                      device::CreateDefaultChannelStatus());
  record->ResetDoOnce();
  record->UpdateMode(config_err ? ComState::TERMINATED : ComState::READY);
}

// Publishes like SendConfiguration but fires no delivery event; both callers fire it themselves
// after checking the life.
Error tessilAgent::ConfigureDevice(const Life& life, device::Device& record,
                                   const std::string& identifier) {
  const uint64_t thing_id = record.ThingId();
  agentkit::Result<std::string> message = record.CreateConfigurationMessage();
  if (!message.ok()) {
    Log().Error("Error while creating configuration message",
                {{"thing-id", thing_id}, {"identifier", identifier}, {"err", message.error()}});
    return message.error();
  }
  if (Error err = publish(life, "config", identifier, std::move(message.value()))) {
    Log().Error("Error while publishing configuration message",
                {{"thing-id", thing_id}, {"identifier", identifier}, {"err", err}});
    return err;
  }
  return {};
}

// A record without the configured logic property counts as success, and a property without a value
// passes nullptr to the message builder.
Error tessilAgent::SendLogicImage(const Life& life, device::Device& record,
                                  const std::string& identifier) {
  const uint64_t thing_id = record.ThingId();
  std::optional<gateway::Property> logic = record.CloneProperty(device::kConfiguredLogicProperty);
  if (!logic) {
    Log().Debug("No configured logic image", {{"thing-id", thing_id}, {"identifier", identifier}});
    return {};
  }
  const Value* stored = logic->has_value() ? &logic->value() : nullptr;
  agentkit::Result<std::string> image = record.CreateLogicImageMessage("configured_logic", stored);
  if (!image.ok()) {
    Log().Warn("Error while creating logic image message",
               {{"thing-id", thing_id}, {"identifier", identifier}, {"err", image.error()}});
    return image.error();
  }
  if (Error err = publish(life, "logicimage", identifier, std::move(image.value()))) {
    Log().Warn("Error while publishing logic image message",
               {{"thing-id", thing_id}, {"identifier", identifier}, {"err", err}});
    return err;
  }
  return {};
}

void tessilAgent::WriteStaticProperty(const Life& life, device::Device& record,
                                      std::string_view name, Value value) {
  const uint64_t thing_id = record.ThingId();
  // The record may lack the property (a thing the gateway announced without
  // it); the gateway still gets the value, which is what the device runs.
  record.WriteProperty(device::BuildWrite(thing_id, std::string(name), value));
  life.service->UpdatePropertyValue(
      thing_id, {agentkit::PropertyDelta{std::string(name), std::move(value), 0}});
}

}  // namespace agent
