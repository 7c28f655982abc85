// The device record: property store, configuration readers, state flags.
// Message construction lives in device_messages.cc, property generation in
// property_generation.cc.

#include "device/device.h"

#include <google/protobuf/util/message_differencer.h>

#include <mutex>

#include "device/vocabulary.h"

namespace device {

namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
using google::protobuf::util::MessageDifferencer;

// Equality of two possibly absent messages: both absent, or both present and equal.
template <typename M>
bool SameOptional(const M* a, const M* b) {
  // When either pointer is null the two count as equal only if both are null, so an absent message
  // never equals a present one, even an empty one.
  if (a == nullptr || b == nullptr) return a == b;
  // The pointer check skips the field-by-field comparison when both sides are the same shared
  // object.
  return a == b || MessageDifferencer::Equals(*a, *b);
}

// Lets UpdateAttributes compare through SameOptional; an empty shared_ptr gives nullptr.
const Struct* StructOf(const std::shared_ptr<const Struct>& s) { return s.get(); }

// Gives nullptr both when there is no configuration and when it has no value, so SameOptional
// treats two valueless configurations as equal.
const Struct* ConfigValueOf(const std::shared_ptr<const gateway::Config>& c) {
  return c && c->has_value() ? &c->value() : nullptr;
}

// Compares every field of two Properties except their values, which the record keeps beside the
// property. A differencer keeps state while comparing, so each comparison gets its own.
bool SameWithoutValue(const gateway::Property& a, const gateway::Property& b) {
  // The descriptor is looked up once; a function-local static is initialised once even when
  // several threads arrive together.
  static const google::protobuf::FieldDescriptor* const value_field =
      gateway::Property::descriptor()->FindFieldByName("value");
  MessageDifferencer differ;
  differ.IgnoreField(value_field);
  return differ.Compare(a, b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entries

tessil::tessil() : encoder_(NewEncoder()) {}

// The entry starts with a copy of the property's own value and value_replaced false, so
// Materialize can hand out the received object unchanged until a write or state message replaces
// the value.
tessil::Entry tessil::MakeEntry(StoredPropertyPtr property) {
  Entry entry;
  if (property->has_value()) entry.value = property->value();
  entry.property = std::move(property);
  return entry;
}

StoredPropertyPtr tessil::Materialize(const Entry& entry) {
  // Nothing replaced means the stored object already carries the current value, so it is shared
  // rather than copied.
  if (!entry.value_replaced) return entry.property;
  return Copy(entry);
}

// Always a deep copy. When the value was replaced by an absent one, for example by a write without
// a value, the copy's value is cleared rather than keeping the received one.
PropertyPtr tessil::Copy(const Entry& entry) {
  auto copy = std::make_shared<gateway::Property>(*entry.property);
  if (entry.value_replaced) {
    if (entry.value) {
      *copy->mutable_value() = *entry.value;
    } else {
      copy->clear_value();
    }
  }
  return copy;
}

// The active set is searched first, so a name held by both sets resolves to its active entry; the
// mutable overload below follows the same order.
const tessil::Entry* tessil::FindEntryLocked(std::string_view name) const {
  if (auto it = active_props_.find(name); it != active_props_.end()) return &it->second;
  if (auto it = static_props_.find(name); it != static_props_.end()) return &it->second;
  return nullptr;
}

tessil::Entry* tessil::FindEntryLocked(std::string_view name) {
  if (auto it = active_props_.find(name); it != active_props_.end()) return &it->second;
  if (auto it = static_props_.find(name); it != static_props_.end()) return &it->second;
  return nullptr;
}

// Each pair copies the shared pointer and the optional Value, which is cheap enough to do while
// the lock is held.
std::vector<std::pair<std::string, tessil::Entry>> tessil::EntriesLocked(const Store& store) const {
  return {store.begin(), store.end()};
}

PropertyMap tessil::CopyEntries(const std::vector<std::pair<std::string, Entry>>& entries) {
  PropertyMap out;
  out.reserve(entries.size());
  // Copy is called here, after the caller has released the lock.
  for (const auto& [name, entry] : entries) out.emplace(name, Copy(entry));
  return out;
}

// ---------------------------------------------------------------------------
// Configuration readers

agentkit::Result<std::shared_ptr<const Struct>> tessil::ConfigurationValueLocked() const {
  // The checks run in order: a missing configuration gives ErrConfigNotFound before any value
  // check, and a configuration whose value has no fields gives ErrConfigEmpty.
  if (!config_) return agentkit::ErrConfigNotFound;
  if (!config_->has_value() || config_->value().fields().empty()) return agentkit::ErrConfigEmpty;
  // Shares the stored configuration: it is never modified, only replaced.
  return std::shared_ptr<const Struct>(config_, &config_->value());
}

agentkit::Result<std::shared_ptr<const Struct>> tessil::ConfigurationValue() const {
  std::shared_lock lock(mu_);
  return ConfigurationValueLocked();
}

// Same checks as Identifiers: a missing field, a non-list or an empty list all give
// ErrModulesNotFound.
agentkit::Result<ModuleList> tessil::ModulesLocked() const {
  auto cfg = ConfigurationValueLocked();
  if (!cfg.ok()) return cfg.error();
  const auto& fields = (*cfg)->fields();
  auto it = fields.find("modules");
  if (it == fields.end() || !it->second.has_list_value() ||
      it->second.list_value().values().empty()) {
    return ErrModulesNotFound;
  }
  const auto& values = it->second.list_value().values();
  return ModuleList(values.begin(), values.end());
}

agentkit::Result<ModuleList> tessil::Modules() const {
  std::shared_lock lock(mu_);
  return ModulesLocked();
}

agentkit::Result<std::optional<Value>> tessil::AutoDeliveryLocked() const {
  auto cfg = ConfigurationValueLocked();
  if (!cfg.ok()) return cfg.error();
  const auto& fields = (*cfg)->fields();
  auto it = fields.find("auto.delivery");
  // An absent field is not an error: it yields an empty optional, which SaveProperty reads as not
  // asking for automatic delivery.
  if (it == fields.end()) return std::optional<Value>();
  return std::optional<Value>(it->second);
}

agentkit::Result<std::optional<Value>> tessil::AutoDelivery() const {
  std::shared_lock lock(mu_);
  return AutoDeliveryLocked();
}

agentkit::Result<Value> tessil::Firmware() const {
  std::shared_lock lock(mu_);
  // The read lock is taken once here, and the Locked helper is called instead of
  // ConfigurationValue so that the lock is never requested twice.
  auto cfg = ConfigurationValueLocked();
  if (!cfg.ok()) return cfg.error();
  const auto& fields = (*cfg)->fields();
  auto it = fields.find("firmware");
  if (it == fields.end()) return ErrFirmwareNotFound;
  return it->second;
}

agentkit::Result<std::vector<Value>> tessil::Identifiers() const {
  std::shared_lock lock(mu_);
  auto cfg = ConfigurationValueLocked();
  if (!cfg.ok()) return cfg.error();
  const auto& fields = (*cfg)->fields();
  auto it = fields.find("identifiers");
  if (it == fields.end() || !it->second.has_list_value() ||
      it->second.list_value().values().empty()) {
    return ErrIdNotFound;
  }
  const auto& values = it->second.list_value().values();
  return std::vector<Value>(values.begin(), values.end());
}

agentkit::Result<std::string> tessil::MainIdentifier() const {
  std::shared_lock lock(mu_);
  auto cfg = ConfigurationValueLocked();
  if (!cfg.ok()) return cfg.error();
  const auto& fields = (*cfg)->fields();
  auto it = fields.find("identifiers");
  if (it == fields.end() || !it->second.has_list_value() ||
      it->second.list_value().values().empty()) {
    return ErrIdNotFound;
  }
  const Value& first = it->second.list_value().values(0);
  // A first element that is not text gives the empty string, not an error: identifiers [42, "abc"]
  // yield "".
  if (first.kind_case() != Value::kStringValue) return std::string();
  return first.string_value();
}

std::optional<gateway::Config> tessil::CloneConfiguration() const {
  std::shared_ptr<const gateway::Config> config;
  {
    std::shared_lock lock(mu_);
    // Only the shared pointer is copied under the lock.
    config = config_;
  }
  // The stored object is immutable, so copying it after unlocking is still a consistent snapshot.
  if (!config) return std::nullopt;
  return *config;
}

std::shared_ptr<const Struct> tessil::Attributes() const {
  std::shared_lock lock(mu_);
  return attributes_;
}

// ---------------------------------------------------------------------------
// Property store

bool tessil::ContainsProperty(std::string_view name) const {
  std::shared_lock lock(mu_);
  return FindEntryLocked(name) != nullptr;
}

agentkit::Result<StoredPropertyPtr> tessil::FindProperty(std::string_view name) const {
  Entry entry;
  {
    std::shared_lock lock(mu_);
    const Entry* found = FindEntryLocked(name);
    if (found == nullptr) return agentkit::ErrNotFound;
    // The copied entry holds its own reference to the property, so the object stays alive even if
    // another thread deletes or replaces the entry after unlocking.
    entry = *found;
  }
  return Materialize(entry);
}

std::optional<gateway::Property> tessil::CloneProperty(std::string_view name) const {
  Entry entry;
  {
    std::shared_lock lock(mu_);
    const Entry* found = FindEntryLocked(name);
    if (found == nullptr) return std::nullopt;
    entry = *found;
  }
  // The returned Property is copied out of the shared copy, so the caller owns an independent
  // object.
  return *Copy(entry);
}

PropertyMap tessil::CloneActiveProperties() const {
  std::vector<std::pair<std::string, Entry>> entries;
  {
    std::shared_lock lock(mu_);
    entries = EntriesLocked(active_props_);
  }
  return CopyEntries(entries);
}

PropertyMap tessil::CloneStaticProperties() const {
  std::vector<std::pair<std::string, Entry>> entries;
  {
    std::shared_lock lock(mu_);
    entries = EntriesLocked(static_props_);
  }
  return CopyEntries(entries);
}

agentkit::Error tessil::DeleteProperty(std::string_view name) {
  std::unique_lock lock(mu_);
  // The same order as FindEntryLocked: only the active entry is removed when both sets hold the
  // name.
  if (auto it = active_props_.find(name); it != active_props_.end()) {
    active_props_.erase(it);
    return {};
  }
  if (auto it = static_props_.find(name); it != static_props_.end()) {
    static_props_.erase(it);
    return {};
  }
  return agentkit::ErrPropDoesNotExist;
}

agentkit::Error tessil::WriteProperty(const gateway::Write& write) {
  const std::string& name = write.id().name();
  std::unique_lock lock(mu_);
  Entry* entry = FindEntryLocked(name);
  if (entry == nullptr) return agentkit::Errorf("property {} not found", name);
  // A write without a value still marks the entry replaced, so later copies carry no value at all.
  if (write.has_value()) {
    entry->value = write.value();
  } else {
    entry->value.reset();
  }
  entry->value_replaced = true;
  return {};
}

bool TriggerPropertyUpdates(const gateway::Property& stored, const gateway::Property& fresh) {
  // Each item counts only when both sides have it: stored minimum 0 and a fresh property with no
  // minimum gives no trigger.
  if (stored.has_attributes() && fresh.has_attributes() &&
      !MessageDifferencer::Equals(stored.attributes(), fresh.attributes())) {
    return true;
  }
  if (stored.has_minimum() && fresh.has_minimum() &&
      !MessageDifferencer::Equals(stored.minimum(), fresh.minimum())) {
    return true;
  }
  if (stored.has_maximum() && fresh.has_maximum() &&
      !MessageDifferencer::Equals(stored.maximum(), fresh.maximum())) {
    return true;
  }
  return false;
}

agentkit::Result<bool> tessil::SaveProperty(gateway::Property property) {
  auto fresh = std::make_shared<const gateway::Property>(std::move(property));
  const std::string& name = fresh->id().name();
  // Which set receives the property depends only on its name, both for lookup and for storing.
  const bool active = IsActiveProperty(name);

  // Comparison step: a copy of the stored entry (shared property, copied value) and the
  // auto-delivery flag, gathered in one read section; compared without the lock.
  std::optional<Entry> held;
  // Starts as an empty optional, which is the value used when the flag is not needed (static
  // property or no stored entry).
  agentkit::Result<std::optional<Value>> auto_delivery = std::optional<Value>();
  {
    std::shared_lock lock(mu_);
    if (const Entry* found = FindEntryLocked(name)) held = *found;
    // The auto-delivery flag is read only for an active property that already exists, since only
    // that case uses it.
    if (held && active) auto_delivery = AutoDeliveryLocked();
  }
  if (held) {
    const Value* fresh_value = fresh->has_value() ? &fresh->value() : nullptr;
    const Value* held_value = held->value ? &*held->value : nullptr;
    // An unchanged property returns false without storing, which keeps the existing entry,
    // including any value replaced by writes or state messages.
    if (SameWithoutValue(*held->property, *fresh) && SameOptional(held_value, fresh_value)) {
      return false;
    }
  }

  // New properties and static properties never ask for a configuration message.
  bool result = false;
  if (active && held) {
    // A changed channel: the device needs a new configuration unless only attributes, minimum or
    // maximum changed and the configuration asks not to deliver such changes automatically.
    if (!TriggerPropertyUpdates(*held->property, *fresh) || !auto_delivery.ok()) {
      // Example: only the value changed, so no trigger and the result is true; an unreadable
      // configuration also yields true.
      result = true;
    } else {
      const std::optional<Value>& flag = *auto_delivery;
      // Only a boolean true counts: an absent flag, false, or the text "true" all give false.
      result = flag && flag->kind_case() == Value::kBoolValue && flag->bool_value();
    }
  }

  std::unique_lock lock(mu_);
  (active ? active_props_ : static_props_).insert_or_assign(name, MakeEntry(fresh));
  return result;
}

agentkit::Result<bool> tessil::SaveConfiguration(gateway::Config config) {
  auto fresh = std::make_shared<const gateway::Config>(std::move(config));
  // Compared without holding the lock (stored configurations are immutable); stored only if no
  // other thread replaced the configuration meanwhile, otherwise compared again.
  for (;;) {
    std::shared_ptr<const gateway::Config> current;
    {
      std::shared_lock lock(mu_);
      current = config_;
    }
    // Without a current configuration the fresh one is always stored.
    if (current && SameOptional(ConfigValueOf(current), ConfigValueOf(fresh))) return false;
    std::unique_lock lock(mu_);
    // Pointer identity shows that no other thread stored a configuration since the read above;
    // otherwise the loop reads and compares again.
    if (config_ == current) {
      config_ = std::move(fresh);
      return true;
    }
  }
}

agentkit::Result<bool> tessil::UpdateAttributes(Struct attributes) {
  auto fresh = std::make_shared<const Struct>(std::move(attributes));
  for (;;) {
    std::shared_ptr<const Struct> current;
    {
      std::shared_lock lock(mu_);
      current = attributes_;
    }
    // With no attributes stored, the fresh ones are always stored, even an empty Struct.
    if (current && SameOptional(StructOf(current), StructOf(fresh))) return false;
    std::unique_lock lock(mu_);
    // Stores only if the attributes are still the pointer compared above; otherwise the loop
    // repeats.
    if (attributes_ == current) {
      attributes_ = std::move(fresh);
      return true;
    }
  }
}

void tessil::ReplaceActiveProperties(Store working_set) {
  std::unique_lock lock(mu_);
  // After the swap, working_set holds the previous active entries and destroys them when the
  // function returns.
  active_props_.swap(working_set);
  lock.unlock();
  // The old set is released here, after unlocking (`working_set` now holds it).
}

// ---------------------------------------------------------------------------
// Small state

uint64_t tessil::ThingId() const {
  std::shared_lock lock(mu_);
  return thing_id_;
}

ComStatus tessil::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

void tessil::UpdateMode(ComStatus mode) {
  std::unique_lock lock(mu_);
  mode_ = mode;
}

agentkit::Error tessil::Connect() {
  // Relaxed ordering suffices because the flag orders no other data.
  connected_.store(true, std::memory_order_relaxed);
  return {};
}

agentkit::Error tessil::Disconnect() {
  connected_.store(false, std::memory_order_relaxed);
  return {};
}

bool tessil::EnableStateUpdate() {
  std::unique_lock lock(mu_);
  // Test and set under the write lock, so among concurrent callers exactly one gets true until
  // ResetDoOnce.
  if (once_done_) return false;
  once_done_ = true;
  return true;
}

void tessil::ResetDoOnce() {
  std::unique_lock lock(mu_);
  once_done_ = false;
}

bool tessil::IsComplete() const {
  size_t static_count = 0;
  size_t active_count = 0;
  agentkit::Result<ModuleList> modules = ModuleList();
  {
    std::shared_lock lock(mu_);
    static_count = static_props_.size();
    active_count = active_props_.size();
    // Either set being empty ends the check before the module list is read.
    if (static_count == 0 || active_count == 0) return false;
    modules = ModulesLocked();
  }
  if (!modules.ok()) return false;
  // Channel counts are 8-bit numbers and so is their total: it wraps at 256.
  uint8_t total = 1;  // "CSQ"
  for (const Value& module : *modules) {
    // Module entries that are not text add no channels.
    if (module.kind_case() != Value::kStringValue) continue;
    // Example: if ModuleChannels gives 4 and 8, total is 1 + 4 + 8 = 13, and 13 active properties
    // make the record complete.
    total = static_cast<uint8_t>(total + ModuleChannels(module.string_value()));
  }
  return static_cast<uint8_t>(active_count) == total;
}

// ---------------------------------------------------------------------------
// Builder and helpers

TessilBuilder& TessilBuilder::SetThingId(uint64_t id) {
  // Builder setters write the record's fields directly without the lock; the record is not shared
  // yet.
  record_->thing_id_ = id;
  return *this;
}

TessilBuilder& TessilBuilder::SetAttributes(std::shared_ptr<const Struct> attributes) {
  record_->attributes_ = std::move(attributes);
  return *this;
}

TessilBuilder& TessilBuilder::SetConfiguration(std::shared_ptr<const gateway::Config> config) {
  record_->config_ = std::move(config);
  return *this;
}

TessilBuilder& TessilBuilder::AddProperty(StoredPropertyPtr property) {
  // The name is copied before the property is moved into the entry, so it remains valid as the map
  // key.
  const std::string name = property->id().name();
  auto& store = IsActiveProperty(name) ? record_->active_props_ : record_->static_props_;
  store.insert_or_assign(name, tessil::MakeEntry(std::move(property)));
  return *this;
}

TessilBuilder& TessilBuilder::SetMode(ComStatus mode) {
  record_->mode_ = mode;
  return *this;
}

TessilBuilder& TessilBuilder::SetEncoder(EncoderPtr encoder) {
  record_->encoder_ = std::move(encoder);
  return *this;
}

TessilBuilder& TessilBuilder::SetSender(agentkit::ServicePtr sender) {
  record_->sender_ = std::move(sender);
  return *this;
}

TessilBuilder& TessilBuilder::SetContext(agentkit::ContextPtr ctx) {
  record_->ctx_ = std::move(ctx);
  return *this;
}

// Each call returns a distinct empty record built by the default constructor.
DevicePtr TessilModel() { return std::make_shared<tessil>(); }

// Both the name and the value are moved into the message, so the caller's arguments are left
// moved-from.
gateway::Write BuildWrite(uint64_t thing_id, std::string name, Value value) {
  gateway::Write write;
  write.mutable_id()->set_thingid(thing_id);
  write.mutable_id()->set_name(std::move(name));
  *write.mutable_value() = std::move(value);
  return write;
}

}  // namespace device
