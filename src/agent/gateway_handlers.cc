// Gateway command handlers: things, configurations and properties keep the
// device records in step with the gateway; writes go on to the devices;
// deletions remove things. They run on the command stream's thread, one at a
// time, while registration and device tasks use the same registry.

#include <google/protobuf/util/message_differencer.h>

#include <any>
#include <string>
#include <utility>

#include "agent/tessil_agent.h"
#include "agentkit/logger.h"
#include "device/thing_description.h"
#include "device/vocabulary.h"

namespace agent {

using agentkit::Error;
using agentkit::Log;
using gateway::ComState;
using google::protobuf::Struct;
using google::protobuf::Value;

namespace {

// True when `key` is present in both with equal values, or absent in both.
bool SameMember(const Struct& a, const Struct& b, const std::string& key) {
  // Looks the key up in both field maps. Presence in only one means unequal, absence in both means
  // equal, and presence in both compares the two Values structurally. For example, "interval"
  // holding 10 in both gives true, while "interval" present only in the incoming configuration
  // gives false.
  auto ia = a.fields().find(key);
  auto ib = b.fields().find(key);
  bool in_a = ia != a.fields().end();
  bool in_b = ib != b.fields().end();
  if (in_a != in_b) return false;
  if (!in_a) return true;
  return google::protobuf::util::MessageDifferencer::Equals(ia->second, ib->second);
}

// Builds the one "does not exist" error that the configuration, property, write and delete
// handlers all return, naming the handler kind and the thing id.
Error DoesNotExist(std::string_view what, uint64_t thing_id) {
  return agentkit::Errorf("error handling {}: device with id {} does not exist in this agent", what,
                          thing_id);
}

}  // namespace

// Makes the configuration message, resolves the main identifier, then publishes on the "config"
// topic kind. The first failing step's error is kept and the later steps are skipped. Whatever the
// outcome, the delivery event fires with that error, or with an empty one on success, so the
// gateway always learns the result.
Error tessilAgent::SendConfiguration(const Life& life, device::Device& record) {
  Error err;
  agentkit::Result<std::string> message = record.CreateConfigurationMessage();
  if (!message.ok()) {
    err = message.error();
  } else if (agentkit::Result<std::string> id = record.MainIdentifier(); !id.ok()) {
    err = id.error();
  } else {
    err = publish(life, "config", id.value(), std::move(message.value()));
  }
  life.service->TriggerEvent(record.ThingId(), std::string(device::kConfigDeliveryEvent),
                             device::CreateConfigDelivery(err));
  return err;
}

// Two cases. An unknown thing id gets a new asynchronous record, saved under that id and reported
// "offline" with no reasons. A known one has its do-once state reset and its attributes refreshed
// from the thing. The only failures are no current life, a failed record creation, or a Save the
// cache refuses because its fixed key or item type differs.
Error tessilAgent::HandleThing(const gateway::Thing& thing) {
  const uint64_t thing_id = thing.id().thingid();
  Log().Debug("Handle thing", {{"thing-id", thing_id}});
  LifePtr life = CurrentLife();
  // Without a life there is no registry: either Initialize has not run yet or Close has already
  // run.
  if (!life) return agentkit::Errorf("error handling thing {}: the agent is not running", thing_id);

  agentkit::Result<device::DevicePtr> found = life->cache->Get(thing_id);
  if (!found.ok()) {
    Log().Debug("New device", {{"info", thing.id().ShortDebugString()}});
    agentkit::Result<device::DevicePtr> record =
        device::NewAsyncTessil(thing.id(), life->ctx, life->service);
    if (!record.ok()) return record.error();
    // The key is the uint64 thing id; the cache refuses any key or item whose type differs from
    // the first one it fixed.
    if (Error err = life->cache->Save(thing_id, std::any(record.value()))) return err;
    life->service->UpdateThingState(thing_id, "offline", {});
    Log().Debug("Device registered", {{"thing-id", thing_id}});
    return {};
  }
  Log().Debug("Existing device", {{"thing-id", thing_id}});
  found.value()->ResetDoOnce();
  found.value()->UpdateAttributes(thing.attributes());
  return {};
}

// Takes one of two paths. While the agent status is INITIALIZE, or the record holds no
// configuration yet, the incoming configuration is stored as is, the identifier mapping is
// refreshed, and nothing is published. Otherwise three members of the stored and incoming
// configurations are compared, and only the members that differ decide whether to save, remap or
// send.
Error tessilAgent::HandleConfiguration(const gateway::Config& config) {
  const uint64_t thing_id = config.id().thingid();
  Log().Debug("Handling configuration", {{"thing-id", thing_id}, {"property", config.id().name()}});
  LifePtr life = CurrentLife();
  // A missing life is turned into ErrNotFound, so it is answered with the same does-not-exist
  // error as a missing record.
  agentkit::Result<device::DevicePtr> found =
      life ? life->cache->Get(thing_id)
           : agentkit::Result<device::DevicePtr>(agentkit::ErrNotFound);
  if (!found.ok()) return DoesNotExist("configuration", thing_id);
  device::Device& record = *found.value();

  // Validation comes before anything touches the record, so a refused configuration leaves the
  // stored configuration and the mode as they were.
  if (Error err = device::ValidateConfiguration(config)) {
    Log().Error("Configuration error", {{"err", err}});
    return err;
  }

  std::optional<gateway::Config> current = record.CloneConfiguration();
  // initializing() is true from Initialize until HandleComState records another status from the
  // gateway.
  if (initializing() || !current) {
    agentkit::Result<bool> saved = record.SaveConfiguration(config);
    if (!saved.ok()) {
      // A configuration that cannot be saved leaves the record TERMINATED.
      record.UpdateMode(ComState::TERMINATED);
      return saved.error();
    }
    agentkit::Result<std::string> main_id = record.MainIdentifier();
    // An empty main identifier is never mapped; an identifier that failed to resolve is skipped
    // silently here.
    if (main_id.ok() && !main_id.value().empty()) {
      life->cache->UpdateIdentifiers(thing_id, main_id.value());
    }
    return {};
  }

  const Struct& now = current->value();
  const Struct& fresh = config.value();
  bool send_config = false;
  bool update_config = false;
  bool update_cache = false;
  // Example: stored interval 10 and incoming 20 set both send_config and update_config. If only
  // auto.delivery differs, the configuration is saved but no message is published.
  if (!SameMember(now, fresh, "interval")) {
    send_config = true;
    update_config = true;
  }
  if (!SameMember(now, fresh, "auto.delivery")) update_config = true;
  if (!SameMember(now, fresh, "identifiers")) {
    const Value& ids = fresh.fields().at("identifiers");
    // The incoming identifiers must be a non-empty list; otherwise ErrIdNotFound is returned
    // before anything is saved.
    if (!ids.has_list_value() || ids.list_value().values().empty()) return device::ErrIdNotFound;
    const Value& first = ids.list_value().values(0);
    // A first element that is not a string yields an empty new_id for the ownership check.
    std::string new_id = first.has_string_value() ? first.string_value() : std::string();
    // An identifier already mapped to another thing is refused. The same thing keeping its own
    // identifier passes.
    if (agentkit::Result<device::DevicePtr> owner = life->cache->Find(new_id);
        owner.ok() && owner.value()->ThingId() != thing_id) {
      return agentkit::Errorf("the main identifier {} is already used by device id {}", new_id,
                              owner.value()->ThingId());
    }
    update_config = true;
    update_cache = true;
    send_config = true;
  }

  // The whole incoming configuration is saved, not only the members that differ.
  if (update_config) record.SaveConfiguration(config);
  if (update_cache) {
    agentkit::Result<std::string> main_id = record.MainIdentifier();
    std::string id = main_id.ok() ? main_id.value() : std::string();
    // The mapping changes only for a non-empty identifier, but the "changed_identifiers" event
    // fires either way.
    if (!id.empty()) life->cache->UpdateIdentifiers(thing_id, id);
    life->service->TriggerEvent(
        thing_id, "changed_identifiers",
        fmt::format("updated identifiers: {} is used for MQTT communication", id));
  }
  // SendConfiguration also fires the delivery event, so none is fired here.
  if (send_config) return SendConfiguration(*life, record);
  return {};
}

// SaveProperty reports whether the record changed. Only a change made while the agent is READY
// publishes a new configuration message; during initialization the property is just stored.
Error tessilAgent::HandleProperty(const gateway::Property& property) {
  const uint64_t thing_id = property.id().thingid();
  const std::string& name = property.id().name();
  Log().Debug("Handling property", {{"thing-id", thing_id}, {"property", name}});
  LifePtr life = CurrentLife();
  agentkit::Result<device::DevicePtr> found =
      life ? life->cache->Get(thing_id)
           : agentkit::Result<device::DevicePtr>(agentkit::ErrNotFound);
  if (!found.ok()) return DoesNotExist("property", thing_id);
  device::Device& record = *found.value();

  agentkit::Result<bool> changed = record.SaveProperty(property);
  if (!changed.ok()) {
    Log().Error("Error handling property", {{"name", name}, {"error", changed.error()}});
    return changed.error();
  }
  if (changed.value() && ready()) {
    // A failed send is returned wrapped, but the property stays saved in the record.
    if (Error err = SendConfiguration(*life, record)) {
      return agentkit::Errorf(
          "property {} updated but an error occurred while sending a new configuration message: "
          "{}",
          name, err);
    }
  }
  return {};
}

// Builds a write message from the request and publishes it on the "write" topic kind under the
// main identifier. Any failure is logged, reported to the gateway by setting the thing to
// "warning" with the error as reason, and returned.
Error tessilAgent::HandleWrite(const gateway::Write& write) {
  const uint64_t thing_id = write.id().thingid();
  const std::string& name = write.id().name();
  Log().Debug("Write property", {{"thing-id", thing_id}, {"property", name}});
  LifePtr life = CurrentLife();
  agentkit::Result<device::DevicePtr> found =
      life ? life->cache->Get(thing_id)
           : agentkit::Result<device::DevicePtr>(agentkit::ErrNotFound);
  if (!found.ok()) return DoesNotExist("write", thing_id);
  device::Device& record = *found.value();

  Error err;
  agentkit::Result<std::string> message = record.CreateWriteMessage(write);
  if (!message.ok()) {
    err = message.error();
  } else if (agentkit::Result<std::string> id = record.MainIdentifier(); !id.ok()) {
    err = id.error();
  } else {
    err = publish(*life, "write", id.value(), std::move(message.value()));
  }
  if (err) {
    Log().Warn("Error writing property",
               {{"thing-id", thing_id}, {"property", name}, {"err", err}});
    life->service->UpdateThingState(
        thing_id, "warning", {agentkit::WithReason("write request error: {}", err.Message())});
    return err;
  }
  return {};
}

// Only whole-thing deletion is carried out. A request that names a property is refused with
// ErrDeleteProperty, and the thing stays.
Error tessilAgent::HandleDelete(const gateway::Delete& del) {
  const uint64_t thing_id = del.id().thingid();
  const std::string& name = del.id().name();
  Log().Debug("Handling deletion", {{"thing-id", thing_id}, {"property", name}});
  LifePtr life = CurrentLife();
  // The existence check runs before the property-name check, so an unknown thing gets the
  // does-not-exist error even for a property deletion.
  if (!life || !life->cache->Contains(thing_id)) return DoesNotExist("delete", thing_id);
  if (!name.empty()) {
    Log().Warn("Deleting property", {{"thing-id", thing_id}, {"property", name}});
    return device::ErrDeleteProperty;
  }
  Log().Warn("Deleting thing", {{"thing-id", thing_id}});
  // Returns ErrNotFound when the record was removed between the Contains check and this call.
  return life->cache->Delete(thing_id);
}

}  // namespace agent
