// Device message construction: snapshots under the record's lock, encoding without it.

#include "device/device_messages.h"

#include <mutex>

#include "device/device.h"
#include "device/vocabulary.h"

namespace device {

std::vector<agentkit::PropertyDelta> ToPropertyDeltas(StateChanges changes) {
  std::vector<agentkit::PropertyDelta> deltas;
  // Reserving the exact count avoids regrowth; `changes` is taken by value, so each name and value
  // is moved out of it rather than copied.
  deltas.reserve(changes.size());
  for (auto& change : changes) {
    deltas.push_back({std::move(change.Name), std::move(change.Value), 0});
  }
  return deltas;
}

// The results start as errors and are overwritten under the lock. Entries are gathered only when
// both succeeded, since the encoder is not called otherwise. A config error is reported before a
// modules error.
agentkit::Result<std::string> tessil::CreateConfigurationMessage() const {
  agentkit::Result<std::shared_ptr<const google::protobuf::Struct>> config =
      agentkit::ErrConfigNotFound;
  agentkit::Result<ModuleList> modules = ErrModulesNotFound;
  std::vector<std::pair<std::string, Entry>> entries;
  EncoderPtr enc;
  {
    std::shared_lock lock(mu_);
    config = ConfigurationValueLocked();
    modules = ModulesLocked();
    if (config.ok() && modules.ok()) entries = EntriesLocked(active_props_);
    // Copying the shared pointer keeps this encoder alive for the unlocked call below, even if
    // encoder_ is reassigned after the lock is released.
    enc = encoder_;
  }
  if (!config.ok()) return config.error();
  if (!modules.ok()) return modules.error();
  return enc->MarshalConfiguration(**config, *modules, CopyEntries(entries));
}

agentkit::Result<std::string> tessil::CreateWriteMessage(const gateway::Write& write) const {
  const std::string& name = write.id().name();
  agentkit::Result<ModuleList> modules = ErrModulesNotFound;
  std::vector<std::pair<std::string, Entry>> entries;
  EncoderPtr enc;
  {
    std::shared_lock lock(mu_);
    // Returning inside the block releases the read lock through the guard. An unknown name fails
    // before any module or entry is gathered.
    if (FindEntryLocked(name) == nullptr) {
      return agentkit::Errorf("property {} does not exist", name);
    }
    modules = ModulesLocked();
    if (modules.ok()) entries = EntriesLocked(active_props_);
    enc = encoder_;
  }
  if (!modules.ok()) return modules.error();
  return enc->MarshalWrite(*modules, CopyEntries(entries), write);
}

agentkit::Result<std::string> tessil::CreateFOTAMessage() const {
  EncoderPtr enc;
  {
    std::shared_lock lock(mu_);
    // Even this one pointer copy is made under the read lock, like every other read of encoder_ in
    // these methods.
    enc = encoder_;
  }
  return enc->MarshalFota();
}

agentkit::Result<std::string> tessil::CreateLogicImageMessage(
    std::string_view action, const google::protobuf::Value* input) const {
  agentkit::Result<ModuleList> modules = ErrModulesNotFound;
  EncoderPtr enc;
  {
    std::shared_lock lock(mu_);
    modules = ModulesLocked();
    enc = encoder_;
  }
  if (!modules.ok()) return modules.error();
  return enc->MarshalLogic(*modules, action, input);
}

agentkit::Result<std::vector<agentkit::PropertyDelta>> tessil::ProcessStateMessage(
    std::string_view payload) {
  // Deciding what changed needs only the names and the current values.
  StateSnapshot snapshot;
  EncoderPtr enc;
  {
    std::shared_lock lock(mu_);
    snapshot.Active.reserve(active_props_.size());
    // Only the name and value are copied, not the whole entry. The decoder diffs against this
    // snapshot, so it does not see any change made after this point.
    for (const auto& [name, entry] : active_props_) snapshot.Active.emplace(name, entry.value);
    // channel_status lives in the static store, so it is looked up separately and carried with a
    // presence flag.
    if (auto it = static_props_.find(kChannelStatusProperty); it != static_props_.end()) {
      snapshot.HasChannelStatus = true;
      snapshot.ChannelStatus = it->second.value;
    }
    enc = encoder_;
  }

  auto changes = enc->UnmarshalState(snapshot, payload);
  if (!changes.ok()) return changes.error();

  StateChanges applied;
  applied.reserve(changes->size());
  {
    // One write section for the whole message, so that a concurrent reader sees a state message
    // either not at all or completely.
    std::unique_lock lock(mu_);
    for (auto& change : *changes) {
      // Names that are not active properties, such as channel_status, are written to the static
      // store.
      Store& store = IsActiveProperty(change.Name) ? active_props_ : static_props_;
      auto it = store.find(change.Name);
      // Deleted or replaced meanwhile (a rebuild): nothing to store, nothing to report.
      if (it == store.end()) continue;
      it->second.value = change.Value;
      it->second.value_replaced = true;
      // Only stored changes are reported, so the deltas match what the record now holds.
      applied.push_back(std::move(change));
    }
  }
  return ToPropertyDeltas(std::move(applied));
}

}  // namespace device
