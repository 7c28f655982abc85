#pragma once

// The device record: the agent's local copy of one Tessil Mobile device's thing at the gateway
// (thing id, attributes, configuration, properties) plus its readiness word, its message encoder
// and the outbound service that property generation uses.
//
// The agent reaches records only through the Device interface. Records are used concurrently from
// the MQTT delivery tasks (state and connection messages) and from the gateway command stream, so
// each record guards its fields with one std::shared_mutex. The lock is never re-entered (a
// shared_mutex may prefer waiting writers, so asking for the read lock twice can deadlock) and is
// never held while another component (the encoder, the gateway service) is called: operations
// gather snapshots under the lock and work on them without it.
//
// Properties are split into two sets by the active-property pattern: "CSQ" and the module channels
// ("module_<m>.channel_<c>") are active, everything else ("channel_status", "configured_logic") is
// static. Stored Property and Config objects are immutable once handed over; a value change keeps
// the stored property and records the new value beside it, so the state path stores one Value per
// changed channel instead of copying whole properties with their attributes.

#include <google/protobuf/struct.pb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agentkit/baseagent.h"
#include "agentkit/context.h"
#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "device/encoder.h"
#include "gateway/gateway.pb.h"

namespace device {

// A device's readiness word: ERROR, INITIALIZE, READY or TERMINATED.
using ComStatus = gateway::ComState::ComStatus;

// A stored property as handed out by FindProperty: shared with the record, read-only.
using StoredPropertyPtr = std::shared_ptr<const gateway::Property>;

class Device {
 public:
  virtual ~Device() = default;

  // The configuration field "auto.delivery"; nullopt (and no error) when the field is absent.
  // Configuration errors as for ConfigurationValue.
  virtual agentkit::Result<std::optional<google::protobuf::Value>> AutoDelivery() const = 0;
  // Always true.
  virtual bool AutoReconnect() const = 0;
  // An independent copy of the configuration; nullopt when the record has none.
  virtual std::optional<gateway::Config> CloneConfiguration() const = 0;
  // An independent copy of the property (active set first, then static) with its current value;
  // nullopt when neither set holds the name.
  virtual std::optional<gateway::Property> CloneProperty(std::string_view name) const = 0;
  // The configuration's value (shared, read-only). ErrConfigNotFound without configuration,
  // ErrConfigEmpty when it has no value or the value has no fields.
  virtual agentkit::Result<std::shared_ptr<const google::protobuf::Struct>> ConfigurationValue()
      const = 0;
  // Marks the device connected; never fails.
  virtual agentkit::Error Connect() = 0;
  // True when either set holds the name.
  virtual bool ContainsProperty(std::string_view name) const = 0;
  // Encoded device Configuration message.
  virtual agentkit::Result<std::string> CreateConfigurationMessage() const = 0;
  // Encoded device Fota message (the bytes 08 01); never fails.
  virtual agentkit::Result<std::string> CreateFOTAMessage() const = 0;
  // Encoded LogicImage for `action` ("configured_logic", "logic_image", "raw_logic",
  // "erase_logic") and its input (nullptr when absent).
  virtual agentkit::Result<std::string> CreateLogicImageMessage(
      std::string_view action, const google::protobuf::Value* input) const = 0;
  // Encoded device Write message for a gateway write. The stored value is not changed here; it
  // follows the device's next state message.
  virtual agentkit::Result<std::string> CreateWriteMessage(const gateway::Write& write) const = 0;
  // Removes the name from the active set if it is there, otherwise from the static set;
  // ErrPropDoesNotExist when neither holds it.
  virtual agentkit::Error DeleteProperty(std::string_view name) = 0;
  // Marks the device disconnected; never fails.
  virtual agentkit::Error Disconnect() = 0;
  // Has no effect: the device always reconnects by itself.
  virtual void EnableAutoReconnect(bool enable) = 0;
  // True on the first call after the record was built or after ResetDoOnce, false afterwards.
  virtual bool EnableStateUpdate() = 0;
  // The stored property (active set first, then static), read-only; ErrNotFound otherwise.
  virtual agentkit::Result<StoredPropertyPtr> FindProperty(std::string_view name) const = 0;
  // The configuration field "firmware"; ErrFirmwareNotFound when absent.
  virtual agentkit::Result<google::protobuf::Value> Firmware() const = 0;
  // The elements of "identifiers"; ErrIdNotFound when absent, not a list or empty.
  virtual agentkit::Result<std::vector<google::protobuf::Value>> Identifiers() const = 0;
  // True when the record holds static properties and exactly one active property per module
  // channel plus "CSQ", counting in 8 bits (modulo 256).
  virtual bool IsComplete() const = 0;
  // The first identifier when it is a text; the empty text when it is not; ErrIdNotFound as for
  // Identifiers.
  virtual agentkit::Result<std::string> MainIdentifier() const = 0;
  virtual ComStatus Mode() const = 0;
  // The elements of "modules" (module type names); ErrModulesNotFound when absent, not a list or
  // empty.
  virtual agentkit::Result<ModuleList> Modules() const = 0;
  // Decodes a state payload, stores the values it changed and returns them as deltas
  // (timestamp 0, meaning now). All or nothing: on error nothing is stored.
  virtual agentkit::Result<std::vector<agentkit::PropertyDelta>> ProcessStateMessage(
      std::string_view payload) = 0;
  // Brings the thing's channel properties and "CSQ" at the gateway in line with the module list
  // and replaces the active set with the result (only when every request succeeded).
  virtual agentkit::Error Rebuild() = 0;
  // Re-arms EnableStateUpdate.
  virtual void ResetDoOnce() = 0;
  // Stores the configuration when its value differs from the current one; true when it differed.
  // Never fails.
  virtual agentkit::Result<bool> SaveConfiguration(gateway::Config config) = 0;
  // Stores a property received from the gateway; true when a new configuration message should be
  // sent to the device. Never fails.
  virtual agentkit::Result<bool> SaveProperty(gateway::Property property) = 0;
  virtual uint64_t ThingId() const = 0;
  // Stores the thing attributes when they differ from the current ones; true when they differed.
  // Never fails.
  virtual agentkit::Result<bool> UpdateAttributes(google::protobuf::Struct attributes) = 0;
  virtual void UpdateMode(ComStatus mode) = 0;
  // Sets the stored value of the written property (active set first); "property <name> not found"
  // when neither set holds it.
  virtual agentkit::Error WriteProperty(const gateway::Write& write) = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// The Tessil Mobile device record.
class tessil final : public Device {
 public:
  // An empty record: no thing id, configuration or properties, mode ERROR, the protocol "2.0"
  // encoder and no service. The constructors in thing_description.h fill it.
  tessil();
  tessil(const tessil&) = delete;
  tessil& operator=(const tessil&) = delete;

  // ---- Device ----
  agentkit::Result<std::optional<google::protobuf::Value>> AutoDelivery() const override;
  bool AutoReconnect() const override { return true; }
  std::optional<gateway::Config> CloneConfiguration() const override;
  std::optional<gateway::Property> CloneProperty(std::string_view name) const override;
  agentkit::Result<std::shared_ptr<const google::protobuf::Struct>> ConfigurationValue()
      const override;
  agentkit::Error Connect() override;
  bool ContainsProperty(std::string_view name) const override;
  agentkit::Result<std::string> CreateConfigurationMessage() const override;
  agentkit::Result<std::string> CreateFOTAMessage() const override;
  agentkit::Result<std::string> CreateLogicImageMessage(
      std::string_view action, const google::protobuf::Value* input) const override;
  agentkit::Result<std::string> CreateWriteMessage(const gateway::Write& write) const override;
  agentkit::Error DeleteProperty(std::string_view name) override;
  agentkit::Error Disconnect() override;
  void EnableAutoReconnect(bool) override {}
  bool EnableStateUpdate() override;
  agentkit::Result<StoredPropertyPtr> FindProperty(std::string_view name) const override;
  agentkit::Result<google::protobuf::Value> Firmware() const override;
  agentkit::Result<std::vector<google::protobuf::Value>> Identifiers() const override;
  bool IsComplete() const override;
  agentkit::Result<std::string> MainIdentifier() const override;
  ComStatus Mode() const override;
  agentkit::Result<ModuleList> Modules() const override;
  agentkit::Result<std::vector<agentkit::PropertyDelta>> ProcessStateMessage(
      std::string_view payload) override;
  agentkit::Error Rebuild() override;
  void ResetDoOnce() override;
  agentkit::Result<bool> SaveConfiguration(gateway::Config config) override;
  agentkit::Result<bool> SaveProperty(gateway::Property property) override;
  uint64_t ThingId() const override;
  agentkit::Result<bool> UpdateAttributes(google::protobuf::Struct attributes) override;
  void UpdateMode(ComStatus mode) override;
  agentkit::Error WriteProperty(const gateway::Write& write) override;

  // ---- beyond the interface ----
  // Independent copies of every property of one set, each as CloneProperty makes it, taken as
  // one consistent snapshot.
  PropertyMap CloneActiveProperties() const;
  PropertyMap CloneStaticProperties() const;

  // The thing attributes last stored; nullptr when none.
  std::shared_ptr<const google::protobuf::Struct> Attributes() const;
  // Whether Connect was called more recently than Disconnect.
  bool Connected() const { return connected_.load(std::memory_order_relaxed); }
  // The record's own cancellation token (a child of the agent's); null for an empty record.
  agentkit::ContextPtr ctx() const { return ctx_; }

 private:
  friend class TessilBuilder;

  // One stored property. `property` is the object as received and never changes; `value` is its
  // current value, which starts as the property's own and is replaced by writes and state
  // messages without copying the rest of the property.
  struct Entry {
    StoredPropertyPtr property;
    std::optional<google::protobuf::Value> value;
    bool value_replaced = false;  // value no longer the one inside `property`
  };
  using Store = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;

  static Entry MakeEntry(StoredPropertyPtr property);
  // The property with its current value, as one object (shared when nothing was replaced).
  static StoredPropertyPtr Materialize(const Entry& entry);
  static PropertyPtr Copy(const Entry& entry);

  // Unlocked internal forms; the caller holds the lock.
  const Entry* FindEntryLocked(std::string_view name) const;
  Entry* FindEntryLocked(std::string_view name);
  agentkit::Result<std::shared_ptr<const google::protobuf::Struct>> ConfigurationValueLocked()
      const;
  agentkit::Result<ModuleList> ModulesLocked() const;
  agentkit::Result<std::optional<google::protobuf::Value>> AutoDeliveryLocked() const;

  // Copies of every entry of one set (shared properties, copied values); the caller holds the
  // lock. Deep copies are made from them afterwards, without the lock.
  std::vector<std::pair<std::string, Entry>> EntriesLocked(const Store& store) const;
  static PropertyMap CopyEntries(const std::vector<std::pair<std::string, Entry>>& entries);

  // Property generation replaces the active set with its working set through this.
  void ReplaceActiveProperties(Store working_set);

  mutable std::shared_mutex mu_;
  uint64_t thing_id_ = 0;
  bool once_done_ = false;  // the once-flag: set by the first EnableStateUpdate
  std::shared_ptr<const gateway::Config> config_;
  Store static_props_;
  Store active_props_;
  std::shared_ptr<const google::protobuf::Struct> attributes_;
  agentkit::ContextPtr ctx_;
  agentkit::ServicePtr sender_;
  ComStatus mode_ = gateway::ComState::ERROR;
  EncoderPtr encoder_;
  std::atomic<bool> connected_{false};
};

// Fills a record before it is shared with other threads (thing_description.cc); no locking needed
// as nobody else can see the record yet.
class TessilBuilder {
 public:
  TessilBuilder() : record_(std::make_shared<tessil>()) {}

  TessilBuilder& SetThingId(uint64_t id);
  TessilBuilder& SetAttributes(std::shared_ptr<const google::protobuf::Struct> attributes);
  TessilBuilder& SetConfiguration(std::shared_ptr<const gateway::Config> config);
  // Stored in the active or the static set by its name.
  TessilBuilder& AddProperty(StoredPropertyPtr property);
  TessilBuilder& SetMode(ComStatus mode);
  TessilBuilder& SetEncoder(EncoderPtr encoder);
  TessilBuilder& SetSender(agentkit::ServicePtr sender);
  TessilBuilder& SetContext(agentkit::ContextPtr ctx);

  // The configuration set so far (nullptr when none).
  const std::shared_ptr<const gateway::Config>& config() const { return record_->config_; }
  std::shared_ptr<tessil> Get() { return record_; }

 private:
  std::shared_ptr<tessil> record_;
};

// True when the attributes, the minimum or the maximum of a channel property changed in a way the
// device has to be told about (a side that lacks the item does not count as a change).
bool TriggerPropertyUpdates(const gateway::Property& stored, const gateway::Property& fresh);

// A new, empty record; the device registry uses it as the model of its item type.
DevicePtr TessilModel();

// A gateway Write of `value` to the property `name` of thing `thing_id`.
gateway::Write BuildWrite(uint64_t thing_id, std::string name, google::protobuf::Value value);

}  // namespace device
