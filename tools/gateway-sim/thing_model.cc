/*
 * Holds the simulated gateway's things in memory behind one mutex, mu_: each thing has attributes,
 * properties, a state and bounded event and action histories. Every change goes through
 * TouchLocked, which increments version_ and wakes threads that wait on changed_, such as
 * WaitForAction. Calls driven by the agent create or update things, record values, events and
 * action answers, and several of them return the AgentCommands the agent needs next. Edits driven
 * by the API are split in two: a Prepare call validates the input and builds a command without
 * storing anything, and the matching Commit call stores the result later. The model also renders
 * JSON views and saves or loads the whole state as a versioned document.
 */
#include "thing_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "agentkit/value/data_type.h"
#include "agentkit/value/enum_text.h"
#include "json_value.h"

namespace gatewaysim {

// Every not-found error wraps this value, so a caller can tell a missing thing or property apart
// from other failures.
const agentkit::Error ErrUnknownThing = agentkit::Error::New("not found");

namespace {

using agentkit::Error;
using agentkit::Errorf;
using google::protobuf::Struct;
using google::protobuf::Value;

Error NotFound(std::string message) { return Error::Wrap(std::move(message), ErrUnknownThing); }

Error ThingNotFound(uint64_t id) { return NotFound(fmt::format("thing {} not found", id)); }

Error PropertyNotFound(uint64_t id, const std::string& name) {
  return NotFound(fmt::format("property {} not found on thing {}", name, id));
}

Value TextValue(const std::string& text) {
  Value v;
  v.set_string_value(text);
  return v;
}

Value StructValue(std::initializer_list<std::pair<const char*, const char*>> members) {
  Value v;
  auto* fields = v.mutable_struct_value()->mutable_fields();
  for (const auto& [key, text] : members) (*fields)[key] = TextValue(text);
  return v;
}

// The returned pointer points into s and stays valid only while s is alive and unchanged.
const Value* Member(const Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

// Only a struct-valued "configuration" attribute counts. Any other kind gives nullptr, so such a
// thing gets no config command.
const Struct* Configuration(const Thing& thing) {
  const Value* v = Member(thing.attributes, "configuration");
  if (v == nullptr || !v->has_struct_value()) return nullptr;
  return &v->struct_value();
}

// CreateThing has already removed "@type" from the attributes; the types travel in their own
// repeated field.
gateway::AgentCommand ThingCommand(const Thing& thing) {
  gateway::AgentCommand cmd;
  auto* t = cmd.mutable_thing();
  t->mutable_id()->set_thingid(thing.id);
  for (const auto& type : thing.types) t->add_type(type);
  *t->mutable_attributes() = thing.attributes;
  return cmd;
}

std::optional<gateway::AgentCommand> ConfigCommand(const Thing& thing) {
  const Struct* configuration = Configuration(thing);
  if (configuration == nullptr) return std::nullopt;
  gateway::AgentCommand cmd;
  cmd.mutable_config()->mutable_id()->set_thingid(thing.id);
  *cmd.mutable_config()->mutable_value() = *configuration;
  return cmd;
}

gateway::AgentCommand PropertyCommand(const gateway::Property& property) {
  gateway::AgentCommand cmd;
  *cmd.mutable_property() = property;
  return cmd;
}

// The platform's model of a Tessil thing: the two properties that are not
// device channels. The agent expects both to exist from the start, with
// these initial values.
std::vector<gateway::Property> TessilStaticProperties(uint64_t id) {
  // Both properties get the object data type, and each value is a struct with a single text
  // member.
  std::vector<gateway::Property> out(2);
  out[0].mutable_id()->set_thingid(id);
  out[0].mutable_id()->set_name("channel_status");
  out[0].set_type(agentkit::DataType::kObject.Int32());
  *out[0].mutable_value() = StructValue({{"status", "UNKNOWN"}});
  (*out[0].mutable_attributes()->mutable_fields())["title"] = TextValue("Channel status");
  out[1].mutable_id()->set_thingid(id);
  out[1].mutable_id()->set_name("configured_logic");
  out[1].set_type(agentkit::DataType::kObject.Int32());
  *out[1].mutable_value() = StructValue({{"no_logic", "no logic configured yet"}});
  (*out[1].mutable_attributes()->mutable_fields())["title"] = TextValue("Configured logic");
  return out;
}

// Each thread seeds its own generator once. The output is 64 random bits as 16 zero-padded hex
// digits, so 0x2a becomes "000000000000002a".
std::string NewActionId() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Device identifiers become MQTT topic levels: visible ASCII without the
// level separator and the wildcards.
bool ValidIdentifier(const std::string& id) {
  // Allows 1 to 64 bytes. Requiring c to be above 0x20 and below 0x7f rejects space, control
  // bytes, DEL and every byte of 0x80 or more, whether char is signed or unsigned.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '/' && c != '+' && c != '#';
  });
}

// The numeric type code selects the JSON shape that is accepted. Integer codes accept only whole
// numbers inside their range: code 1 accepts 127 and 127.0 but rejects 128 and 1.5. Unknown codes
// accept any parsed value. dt is used only to name the type in the error text.
Error CheckWriteValue(const std::string& name, int32_t type, const nlohmann::json& value) {
  const agentkit::DataType dt(type);
  auto integral_in = [&](double lo, double hi) {
    if (!value.is_number()) return false;
    const double d = value.get<double>();
    return std::trunc(d) == d && d >= lo && d <= hi;
  };
  bool ok = true;
  switch (type) {
    case 10:
      ok = value.is_boolean();
      break;
    case 1:
      ok = integral_in(-128, 127);
      break;
    case 2:
      ok = integral_in(-32768, 32767);
      break;
    case 3:
      ok = integral_in(-2147483648.0, 2147483647.0);
      break;
    case 4:
      // The bounds are ±2^53, because ValueFromJson stores the number as a double, which is exact
      // only up to that magnitude.
      ok = integral_in(-9007199254740992.0, 9007199254740992.0);
      break;
    case 5:
      ok = integral_in(0, 255);
      break;
    case 6:
      ok = integral_in(0, 65535);
      break;
    case 7:
      ok = integral_in(0, 4294967295.0);
      break;
    case 8:
      ok = integral_in(0, 9007199254740992.0);
      break;
    case 11:
    case 12:
      ok = value.is_number();
      break;
    case 9:
      ok = value.is_string();
      break;
    case 13:
      ok = value.is_array();
      break;
    case 14:
      ok = value.is_object();
      break;
    default:
      ok = !value.is_discarded();
      break;
  }
  if (ok) return {};
  return Errorf("value {} does not fit property {} of type {}", value.dump(), name, dt.Name());
}

// Only a boolean true counts as read-only; the string "true", or a missing attribute, leaves the
// property writable.
bool IsReadOnly(const gateway::Property& property) {
  const Value* v = Member(property.attributes(), "readOnly");
  return v != nullptr && v->has_bool_value() && v->bool_value();
}

nlohmann::json StateJson(const std::optional<ThingState>& state) {
  if (!state) return nullptr;
  return {{"status", state->status}, {"reason", state->reason}, {"timestamp", state->timestamp}};
}

nlohmann::json EventJson(const EventEntry& e) {
  return {{"name", e.name}, {"value", ToJson(e.value)}, {"timestamp", e.timestamp}};
}

// Drops from the front, so the oldest entries go first. With max 3 and items [a,b,c], pushing d
// leaves [b,c,d].
template <typename T>
void PushBounded(std::deque<T>& q, T item, size_t max) {
  q.push_back(std::move(item));
  while (q.size() > max) q.pop_front();
}

}  // namespace

// Compares strings so that runs of digits are ordered by numeric value, giving "a2" before "a10";
// all other characters compare byte by byte.
bool NaturalLess::operator()(const std::string& a, const std::string& b) const {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      size_t ie = i;
      size_t je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      // Compare the runs as numbers without converting (they may be long):
      // skip leading zeros, then the longer run is larger.
      size_t ia = i;
      size_t jb = j;
      while (ia + 1 < ie && a[ia] == '0') ++ia;
      while (jb + 1 < je && b[jb] == '0') ++jb;
      // After leading zeros are skipped, a longer run is a larger number: "9" against "10"
      // compares lengths 1 and 2, so "a9" sorts before "a10".
      if (ie - ia != je - jb) return ie - ia < je - jb;
      const int c = a.compare(ia, ie - ia, b, jb, je - jb);
      if (c != 0) return c < 0;
      // Runs with equal value but different zero padding are ordered by their full length, so the
      // shorter run comes first; this keeps "1" and "01" distinct, which a strict ordering needs.
      if (ie - i != je - j) return ie - i < je - j;  // "01" after "1"
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // Runs when one string is used up. The string with less left over is smaller, so "ab" comes
  // before "abc", and equal strings give false.
  return a.size() - i < b.size() - j;
}

// The caller must hold mu_. notify_all wakes every waiter, and each one rechecks its own
// condition.
void ThingModel::TouchLocked() {
  ++version_;
  changed_.notify_all();
}

// Types come from "@type", given as a string or as a list whose non-string items are skipped; the
// remaining description becomes the attributes. The commands returned are the thing first, then
// any static properties, then the configuration when it is a struct.
agentkit::Result<std::vector<gateway::AgentCommand>> ThingModel::CreateThing(
    const Struct& description, int64_t now) {
  Thing thing;
  thing.created = now;
  if (const Value* types = Member(description, "@type"); types != nullptr) {
    if (types->has_list_value()) {
      for (const auto& t : types->list_value().values()) {
        if (t.has_string_value()) thing.types.push_back(t.string_value());
      }
    } else if (types->has_string_value()) {
      thing.types.push_back(types->string_value());
    }
  }
  thing.attributes = description;
  thing.attributes.mutable_fields()->erase("@type");

  // Parsing happens before the lock; the id is taken under it so that concurrent creates never
  // share an id.
  std::lock_guard<std::mutex> lock(mu_);
  thing.id = next_id_++;
  std::vector<gateway::AgentCommand> answer;
  answer.push_back(ThingCommand(thing));
  // Only a thing carrying the kTessilThingType type gets the two fixed properties, each marked as
  // updated at creation time.
  if (std::find(thing.types.begin(), thing.types.end(), kTessilThingType) != thing.types.end()) {
    for (auto& property : TessilStaticProperties(thing.id)) {
      answer.push_back(PropertyCommand(property));
      const std::string name = property.id().name();
      thing.properties[name] = PropertyEntry{std::move(property), now};
    }
  }
  if (auto config = ConfigCommand(thing)) answer.push_back(std::move(*config));
  things_[thing.id] = std::move(thing);
  TouchLocked();
  return answer;
}

// Keys in the payload replace attributes, except that a struct-valued "configuration" is merged
// key by key and "@type" is ignored, so types never change. For example, {interval:1000,
// identifiers:["a"]} merged with {interval:500} gives {interval:500, identifiers:["a"]}.
agentkit::Result<std::vector<gateway::AgentCommand>> ThingModel::UpdateThing(
    uint64_t id, const Struct& payload) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  Thing& thing = it->second;
  for (const auto& [key, value] : payload.fields()) {
    if (key == "configuration" && value.has_struct_value()) {
      // If the stored configuration is not a struct, mutable_struct_value switches the oneof to an
      // empty struct before merging.
      Value& current = (*thing.attributes.mutable_fields())["configuration"];
      auto* fields = current.mutable_struct_value()->mutable_fields();
      for (const auto& [ckey, cvalue] : value.struct_value().fields()) (*fields)[ckey] = cvalue;
    } else if (key != "@type") {
      (*thing.attributes.mutable_fields())[key] = value;
    }
  }
  std::vector<gateway::AgentCommand> answer;
  answer.push_back(ThingCommand(thing));
  if (auto config = ConfigCommand(thing)) answer.push_back(std::move(*config));
  TouchLocked();
  return answer;
}

// Returns a not-found error for an unknown id; RemoveThing does the same removal but reports the
// outcome as a bool.
agentkit::Error ThingModel::DeleteThing(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (things_.erase(id) == 0) return ThingNotFound(id);
  TouchLocked();
  return {};
}

// The payload must carry a known data type as text; every other key except "name" and "type"
// becomes an attribute. An existing property of the same name is replaced outright, losing its
// value, and updated is reset to 0.
agentkit::Result<gateway::Property> ThingModel::CreateProperty(uint64_t id, const std::string& name,
                                                               const Struct& payload) {
  if (name.empty()) return Errorf("property name missing");
  const Value* type = Member(payload, "type");
  if (type == nullptr || !type->has_string_value()) {
    return Errorf("property {}: data type missing", name);
  }
  const auto dt = agentkit::DataTypeFromString(type->string_value());
  if (!dt) return Errorf("property {}: unknown data type {}", name, type->string_value());

  gateway::Property property;
  property.mutable_id()->set_thingid(id);
  property.mutable_id()->set_name(name);
  property.set_type(dt->Int32());
  auto* attributes = property.mutable_attributes()->mutable_fields();
  for (const auto& [key, value] : payload.fields()) {
    if (key != "name" && key != "type") (*attributes)[key] = value;
  }

  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  it->second.properties[name] = PropertyEntry{property, 0};
  TouchLocked();
  return property;
}

// A "type" that is present but is not a known data type name is refused. The value and the other
// attributes are kept; payload keys overwrite the attributes.
agentkit::Result<gateway::Property> ThingModel::UpdateProperty(uint64_t id, const std::string& name,
                                                               const Struct& payload) {
  std::optional<agentkit::DataType> dt;
  if (const Value* type = Member(payload, "type"); type != nullptr) {
    if (type->has_string_value()) dt = agentkit::DataTypeFromString(type->string_value());
    if (!dt) return Errorf("property {}: unknown data type", name);
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  auto pit = it->second.properties.find(name);
  if (pit == it->second.properties.end()) return PropertyNotFound(id, name);
  gateway::Property& property = pit->second.property;
  if (dt) property.set_type(dt->Int32());
  auto* attributes = property.mutable_attributes()->mutable_fields();
  for (const auto& [key, value] : payload.fields()) {
    if (key != "name" && key != "type") (*attributes)[key] = value;
  }
  TouchLocked();
  return property;
}

agentkit::Error ThingModel::DeleteProperty(uint64_t id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  if (it->second.properties.erase(name) == 0) return PropertyNotFound(id, name);
  TouchLocked();
  return {};
}

// Each delta is handled on its own, and a bad one does not stop the rest. A non-positive timestamp
// falls back to now, and last_update only moves forward. TouchLocked runs even when no delta is
// stored.
agentkit::Error ThingModel::ApplyUpdate(const gateway::Update& update, int64_t now) {
  std::vector<std::string> problems;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& delta : update.deltas()) {
    const uint64_t id = delta.id().thingid();
    const std::string& name = delta.id().name();
    api::ValueUpdated observed;
    if (!observed.ParseFromString(delta.value())) {
      problems.push_back(fmt::format("{}/{}: undecodable value", id, name));
      continue;
    }
    auto it = things_.find(id);
    if (it == things_.end()) {
      problems.push_back(fmt::format("{}/{}: thing not found", id, name));
      continue;
    }
    auto pit = it->second.properties.find(name);
    if (pit == it->second.properties.end()) {
      problems.push_back(fmt::format("{}/{}: property not found", id, name));
      continue;
    }
    const int64_t when = observed.timestamp() > 0 ? observed.timestamp() : now;
    *pit->second.property.mutable_value() = observed.value();
    pit->second.updated = when;
    it->second.last_update = std::max(it->second.last_update, when);
  }
  TouchLocked();
  if (problems.empty()) return {};
  // For example: "2 of 5 deltas not stored: 7/a: thing not found; 7/b: property not found".
  // pop_back removes the trailing ';'.
  std::string message =
      fmt::format("{} of {} deltas not stored:", problems.size(), update.deltas_size());
  for (const auto& p : problems) message += " " + p + ";";
  message.pop_back();
  return Error::New(message);
}

// The value is decoded and the name checked before the lock is taken. Every event goes into the
// bounded history; an event named "state" also replaces the thing's state, and a status or reason
// that is missing or not text keeps ThingState's default.
agentkit::Error ThingModel::RecordEvent(const gateway::Trigger& trigger, int64_t now) {
  api::ValueUpdated observed;
  if (!observed.ParseFromString(trigger.value())) return Errorf("undecodable event value");
  const uint64_t id = trigger.id().thingid();
  const std::string& name = trigger.id().name();
  if (name.empty()) return Errorf("event name missing");
  const int64_t when = observed.timestamp() > 0 ? observed.timestamp() : now;

  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  Thing& thing = it->second;
  if (name == "state") {
    ThingState state;
    state.timestamp = when;
    if (observed.value().has_struct_value()) {
      const Struct& s = observed.value().struct_value();
      if (const Value* v = Member(s, "status"); v && v->has_string_value()) {
        state.status = v->string_value();
      }
      if (const Value* v = Member(s, "reason"); v && v->has_string_value()) {
        state.reason = v->string_value();
      }
    }
    thing.state = std::move(state);
  }
  PushBounded(thing.events, EventEntry{name, observed.value(), when}, kMaxEvents);
  TouchLocked();
  return {};
}

// The answer is matched to the first entry with the same action_id. An unknown id adds a new entry
// named after the response. The status becomes text through EnumText, and a response without
// output clears any earlier output.
agentkit::Error ThingModel::RecordActionResponse(const gateway::ActionResponse& response,
                                                 int64_t now) {
  api::ActionExecuted executed;
  if (!executed.ParseFromString(response.actionexecuted())) {
    return Errorf("undecodable action response");
  }
  const uint64_t id = response.id().thingid();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  auto& actions = it->second.actions;
  auto ait = std::find_if(actions.begin(), actions.end(), [&](const ActionEntry& a) {
    return a.action_id == executed.action_id();
  });
  if (ait == actions.end()) {
    // An answer to a request this platform did not make (or no longer
    // remembers): kept, so that it is visible.
    ActionEntry entry;
    entry.action_id = executed.action_id();
    entry.name = response.id().name();
    PushBounded(actions, std::move(entry), kMaxActions);
    ait = std::prev(actions.end());
  }
  ait->status = agentkit::EnumText(executed.status());
  if (executed.has_output()) {
    ait->output = executed.output();
  } else {
    ait->output.reset();
  }
  ait->answered = executed.timestamp() > 0 ? executed.timestamp() : now;
  TouchLocked();
  return {};
}

// Rebuilds commands for every stored thing in CreateThing's order: the thing, then each of its
// properties, then the configuration. Unlike CreateThing, every property is included, not only the
// static ones.
std::vector<gateway::AgentCommand> ThingModel::ReplayCommands() const {
  std::vector<gateway::AgentCommand> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, thing] : things_) {
    out.push_back(ThingCommand(thing));
    for (const auto& [name, entry] : thing.properties)
      out.push_back(PropertyCommand(entry.property));
    if (auto config = ConfigCommand(thing)) out.push_back(std::move(*config));
  }
  return out;
}

// Checks run in a fixed order: thing, property, read-only, then value shape. Only the command is
// built; the stored value is not changed.
agentkit::Result<gateway::AgentCommand> ThingModel::PrepareWrite(
    uint64_t id, const std::string& property, const nlohmann::json& value) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  auto pit = it->second.properties.find(property);
  if (pit == it->second.properties.end()) return PropertyNotFound(id, property);
  const gateway::Property& p = pit->second.property;
  if (IsReadOnly(p)) return Errorf("property {} is read-only", property);
  if (Error err = CheckWriteValue(property, p.type(), value)) return err;
  gateway::AgentCommand cmd;
  cmd.mutable_write()->mutable_id()->set_thingid(id);
  cmd.mutable_write()->mutable_id()->set_name(property);
  *cmd.mutable_write()->mutable_value() = ValueFromJson(value);
  return cmd;
}

// Every patch key is validated before the lock; the first bad key ends the call. The patch is laid
// over a copy of the current configuration, and the merged struct is returned both on its own, for
// CommitConfig, and inside the command. Nothing is stored.
agentkit::Result<PreparedConfig> ThingModel::PrepareConfig(uint64_t id,
                                                           const nlohmann::json& patch) const {
  if (!patch.is_object() || patch.empty()) {
    return Errorf("expected an object with at least one of interval, auto.delivery, identifiers");
  }
  Struct changes;
  auto* fields = changes.mutable_fields();
  for (const auto& [key, value] : patch.items()) {
    if (key == "interval") {
      const bool whole =
          value.is_number() && std::trunc(value.get<double>()) == value.get<double>();
      // 1000 passes; 99, 1000.5 and 86400001 are refused.
      if (!whole || value.get<double>() < 100 || value.get<double>() > 86400000) {
        return Errorf("interval must be a whole number of milliseconds from 100 to 86400000");
      }
      (*fields)[key] = ValueFromJson(value);
    } else if (key == "auto.delivery") {
      if (!value.is_boolean()) return Errorf("auto.delivery must be true or false");
      (*fields)[key] = ValueFromJson(value);
    } else if (key == "identifiers") {
      if (!value.is_array() || value.empty() || value.size() > 16) {
        return Errorf("identifiers must be a list of 1 to 16 texts");
      }
      std::set<std::string> seen;
      for (const auto& element : value) {
        if (!element.is_string() || !ValidIdentifier(element.get<std::string>())) {
          return Errorf(
              "identifier {} is invalid: use 1 to 64 visible ASCII characters without /, + and #",
              element.dump());
        }
        // A set catches repeats: ["a","a"] is refused even though each item is valid on its own.
        if (!seen.insert(element.get<std::string>()).second) {
          return Errorf("identifier {} is given twice", element.dump());
        }
      }
      (*fields)[key] = ValueFromJson(value);
    } else {
      return Errorf("unknown configuration key {} (allowed: interval, auto.delivery, identifiers)",
                    nlohmann::json(key).dump());
    }
  }

  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  const Struct* current = Configuration(it->second);
  if (current == nullptr) return Errorf("thing {} has no configuration", id);
  PreparedConfig out;
  out.configuration = *current;
  for (const auto& [key, value] : changes.fields()) {
    (*out.configuration.mutable_fields())[key] = value;
  }
  out.command.mutable_config()->mutable_id()->set_thingid(id);
  *out.command.mutable_config()->mutable_value() = out.configuration;
  return out;
}

// Replaces the whole configuration struct. The call does nothing when the thing was deleted after
// PrepareConfig.
void ThingModel::CommitConfig(uint64_t id, const Struct& configuration) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return;
  *(*it->second.attributes.mutable_fields())["configuration"].mutable_struct_value() =
      configuration;
  TouchLocked();
}

// Refuses changes to "module" and "readOnly", checks deadband and channelType, and treats a null
// minimum or maximum as a request to clear it. Returns a full copy of the stored property with the
// patch applied; nothing is stored.
agentkit::Result<gateway::AgentCommand> ThingModel::PrepareProperty(
    uint64_t id, const std::string& name, const nlohmann::json& patch) const {
  if (!patch.is_object() || patch.empty()) {
    return Errorf("expected an object with at least one of attributes, minimum, maximum");
  }
  for (const auto& [key, value] : patch.items()) {
    if (key == "attributes") {
      if (!value.is_object() || value.empty())
        return Errorf("attributes must be a non-empty object");
      for (const auto& [akey, avalue] : value.items()) {
        if (akey == "module" || akey == "readOnly") {
          return Errorf("attribute {} describes the hardware and cannot be changed", akey);
        }
        if (akey == "deadband" && (!avalue.is_number() || avalue.get<double>() < 0)) {
          return Errorf("deadband must be a number of 0 or more");
        }
        if (akey == "channelType" && !avalue.is_string()) {
          return Errorf("channelType must be a text");
        }
      }
    } else if (key == "minimum" || key == "maximum") {
      if (!value.is_number() && !value.is_null()) return Errorf("{} must be a number or null", key);
    } else {
      return Errorf("unknown property key {} (allowed: attributes, minimum, maximum)",
                    nlohmann::json(key).dump());
    }
  }

  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  auto pit = it->second.properties.find(name);
  if (pit == it->second.properties.end()) return PropertyNotFound(id, name);
  gateway::AgentCommand cmd;
  gateway::Property& p = *cmd.mutable_property();
  p = pit->second.property;
  for (const auto& [key, value] : patch.items()) {
    if (key == "attributes") {
      for (const auto& [akey, avalue] : value.items()) {
        (*p.mutable_attributes()->mutable_fields())[akey] = ValueFromJson(avalue);
      }
    } else if (key == "minimum") {
      if (value.is_null()) {
        p.clear_minimum();
      } else {
        *p.mutable_minimum() = ValueFromJson(value);
      }
    } else if (key == "maximum") {
      if (value.is_null()) {
        p.clear_maximum();
      } else {
        *p.mutable_maximum() = ValueFromJson(value);
      }
    }
  }
  return cmd;
}

// Stores the property built by PrepareProperty. The call does nothing when the thing or property
// has gone.
void ThingModel::CommitProperty(const gateway::Property& property) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(property.id().thingid());
  if (it == things_.end()) return;
  auto pit = it->second.properties.find(property.id().name());
  if (pit == it->second.properties.end()) return;
  // The value is the device's, not the user's: keep the latest one.
  gateway::Property merged = property;
  // An update from ApplyUpdate may have arrived since the copy was made, so the stored value wins
  // over the one in property.
  if (pit->second.property.has_value()) {
    *merged.mutable_value() = pit->second.property.value();
  } else {
    merged.clear_value();
  }
  pit->second.property = std::move(merged);
  TouchLocked();
}

// The entry is stored before the command is returned, so a quick answer from RecordActionResponse
// finds it by action_id. Only the thing's existence is checked, not the action name.
agentkit::Result<gateway::AgentCommand> ThingModel::PrepareAction(uint64_t id,
                                                                  const std::string& name,
                                                                  const std::optional<Value>& input,
                                                                  int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  ActionEntry entry;
  entry.action_id = NewActionId();
  entry.name = name;
  entry.input = input;
  entry.requested = now;
  gateway::AgentCommand cmd;
  auto* action = cmd.mutable_action();
  action->mutable_id()->set_thingid(id);
  action->mutable_id()->set_name(name);
  action->mutable_request()->set_action_id(entry.action_id);
  action->mutable_request()->set_timestamp(now);
  if (input) *action->mutable_request()->mutable_input() = *input;
  PushBounded(it->second.actions, std::move(entry), kMaxActions);
  TouchLocked();
  return cmd;
}

// Only entries still "pending" change, so an answer the agent already recorded is never
// overwritten. A non-empty message becomes a text output.
void ThingModel::FinishAction(uint64_t id, const std::string& action_id, const std::string& status,
                              const std::string& message, int64_t now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return;
  for (auto& a : it->second.actions) {
    if (a.action_id == action_id && a.status == "pending") {
      a.status = status;
      if (!message.empty())
        a.output = [&] {
          Value v;
          v.set_string_value(message);
          return v;
        }();
      a.answered = now;
    }
  }
  TouchLocked();
}

// Takes the last entry with the id. Returns nullopt when the thing is gone or the entry has left
// the bounded history. Returns a copy once the entry is no longer "pending", or, still pending,
// once the deadline passes. Each wakeup is caused by some change, so the loop re-searches
// afterwards.
std::optional<ActionEntry> ThingModel::WaitForAction(
    uint64_t id, const std::string& action_id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    auto it = things_.find(id);
    if (it == things_.end()) return std::nullopt;
    const ActionEntry* found = nullptr;
    for (const auto& a : it->second.actions) {
      if (a.action_id == action_id) found = &a;
    }
    if (found == nullptr) return std::nullopt;
    if (found->status != "pending" || std::chrono::steady_clock::now() >= deadline) return *found;
    changed_.wait_until(lock, deadline);
  }
}

bool ThingModel::RemoveThing(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (things_.erase(id) == 0) return false;
  TouchLocked();
  return true;
}

bool ThingModel::Contains(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return things_.count(id) != 0;
}

size_t ThingModel::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return things_.size();
}

uint64_t ThingModel::Version() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

// Gives both the numeric type and its name. A property that has no value is shown as null.
nlohmann::json ThingModel::PropertyJson(const PropertyEntry& entry) {
  const gateway::Property& p = entry.property;
  nlohmann::json out = {{"name", p.id().name()},
                        {"type", p.type()},
                        {"dataType", agentkit::DataType(p.type()).String()},
                        {"value", p.has_value() ? ToJson(p.value()) : nlohmann::json(nullptr)},
                        {"updated", entry.updated},
                        {"attributes", ToJson(p.attributes())}};
  if (p.has_minimum()) out["minimum"] = ToJson(p.minimum());
  if (p.has_maximum()) out["maximum"] = ToJson(p.maximum());
  return out;
}

nlohmann::json ActionEntryJson(const ActionEntry& a) {
  nlohmann::json out = {{"actionId", a.action_id},
                        {"name", a.name},
                        {"input", a.input ? ToJson(*a.input) : nlohmann::json(nullptr)},
                        {"requested", a.requested},
                        {"status", a.status},
                        {"output", a.output ? ToJson(*a.output) : nlohmann::json(nullptr)},
                        {"answered", a.answered}};
  return out;
}

nlohmann::json ThingModel::ActionJson(const ActionEntry& entry) { return ActionEntryJson(entry); }

// Configuration members that are absent become null. lastEvent is the newest event not named
// "state". values maps each property name to its value, or to null.
nlohmann::json ThingModel::SummaryJson(const Thing& thing, bool values) {
  nlohmann::json out;
  out["id"] = thing.id;
  out["type"] = thing.types;
  auto text_attr = [&](const char* key) -> nlohmann::json {
    const Value* v = Member(thing.attributes, key);
    return v ? ToJson(*v) : nlohmann::json(nullptr);
  };
  out["title"] = text_attr("title");
  out["description"] = text_attr("description");
  out["state"] = StateJson(thing.state);
  nlohmann::json configuration = nlohmann::json::object();
  if (const Struct* c = Configuration(thing)) configuration = ToJson(*c);
  auto config_member = [&](const char* key) -> nlohmann::json {
    return configuration.contains(key) ? configuration[key] : nlohmann::json(nullptr);
  };
  out["identifiers"] = config_member("identifiers");
  out["firmware"] = config_member("firmware");
  out["modules"] = config_member("modules");
  out["interval"] = config_member("interval");
  out["autoDelivery"] = config_member("auto.delivery");
  nlohmann::json last_event = nullptr;
  for (auto it = thing.events.rbegin(); it != thing.events.rend(); ++it) {
    if (it->name != "state") {
      last_event = EventJson(*it);
      break;
    }
  }
  out["lastEvent"] = last_event;
  out["propertyCount"] = thing.properties.size();
  out["lastUpdate"] = thing.last_update;
  out["created"] = thing.created;
  if (values) {
    nlohmann::json v = nlohmann::json::object();
    for (const auto& [name, entry] : thing.properties) {
      v[name] = entry.property.has_value() ? ToJson(entry.property.value()) : nullptr;
    }
    out["values"] = std::move(v);
  }
  return out;
}

nlohmann::json ThingModel::ThingsJson(bool values) const {
  nlohmann::json list = nlohmann::json::array();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, thing] : things_) list.push_back(SummaryJson(thing, values));
  return {{"things", std::move(list)}};
}

// Adds full attributes, every property and both histories newest first, the reverse of their
// stored order.
agentkit::Result<nlohmann::json> ThingModel::ThingJson(uint64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = things_.find(id);
  if (it == things_.end()) return ThingNotFound(id);
  const Thing& thing = it->second;
  nlohmann::json out = SummaryJson(thing, false);
  out["attributes"] = ToJson(thing.attributes);
  nlohmann::json props = nlohmann::json::array();
  for (const auto& [name, entry] : thing.properties) props.push_back(PropertyJson(entry));
  out["properties"] = std::move(props);
  nlohmann::json events = nlohmann::json::array();
  for (auto e = thing.events.rbegin(); e != thing.events.rend(); ++e)
    events.push_back(EventJson(*e));
  out["events"] = std::move(events);
  nlohmann::json actions = nlohmann::json::array();
  for (auto a = thing.actions.rbegin(); a != thing.actions.rend(); ++a) {
    actions.push_back(ActionJson(*a));
  }
  out["actions"] = std::move(actions);
  return out;
}

// --- Persistence --------------------------------------------------------------

nlohmann::json ThingModel::ToDocument() const {
  // Histories are written oldest first, so LoadDocument's PushBounded keeps them in order.
  // Properties reuse PropertyJson, whose extra members such as dataType are ignored when the
  // document is loaded.
  std::lock_guard<std::mutex> lock(mu_);
  nlohmann::json things = nlohmann::json::array();
  for (const auto& [id, thing] : things_) {
    nlohmann::json t;
    t["id"] = thing.id;
    t["type"] = thing.types;
    t["attributes"] = ToJson(thing.attributes);
    t["created"] = thing.created;
    t["lastUpdate"] = thing.last_update;
    nlohmann::json props = nlohmann::json::array();
    for (const auto& [name, entry] : thing.properties) props.push_back(PropertyJson(entry));
    t["properties"] = std::move(props);
    t["state"] = StateJson(thing.state);
    nlohmann::json events = nlohmann::json::array();
    for (const auto& e : thing.events) events.push_back(EventJson(e));
    t["events"] = std::move(events);
    nlohmann::json actions = nlohmann::json::array();
    for (const auto& a : thing.actions) actions.push_back(ActionEntryJson(a));
    t["actions"] = std::move(actions);
    things.push_back(std::move(t));
  }
  return {{"format", "tessil-gateway-sim/1"}, {"nextThingId", next_id_}, {"things", things}};
}

// Builds into local variables and swaps them in under the lock only after the whole document has
// parsed, so any error leaves the current state untouched. nlohmann exceptions from missing or
// mistyped members become errors. Histories longer than the limits keep only their newest entries.
agentkit::Error ThingModel::LoadDocument(const nlohmann::json& document) {
  if (!document.is_object() || document.value("format", "") != "tessil-gateway-sim/1") {
    return Errorf("not a gateway simulator state (missing \"format\": \"tessil-gateway-sim/1\")");
  }
  std::map<uint64_t, Thing> things;
  uint64_t next_id = 1;
  try {
    for (const auto& t : document.at("things")) {
      Thing thing;
      thing.id = t.at("id").get<uint64_t>();
      if (thing.id == 0) return Errorf("thing id 0 is not valid");
      thing.types = t.value("type", std::vector<std::string>{});
      thing.attributes = StructFromJson(t.at("attributes"));
      thing.created = t.value("created", int64_t{0});
      thing.last_update = t.value("lastUpdate", int64_t{0});
      for (const auto& p : t.value("properties", nlohmann::json::array())) {
        PropertyEntry entry;
        const std::string name = p.at("name").get<std::string>();
        entry.property.mutable_id()->set_thingid(thing.id);
        entry.property.mutable_id()->set_name(name);
        entry.property.set_type(p.at("type").get<int32_t>());
        if (p.contains("value") && !p["value"].is_null()) {
          *entry.property.mutable_value() = ValueFromJson(p["value"]);
        }
        if (p.contains("attributes")) {
          *entry.property.mutable_attributes() = StructFromJson(p["attributes"]);
        }
        if (p.contains("minimum")) *entry.property.mutable_minimum() = ValueFromJson(p["minimum"]);
        if (p.contains("maximum")) *entry.property.mutable_maximum() = ValueFromJson(p["maximum"]);
        entry.updated = p.value("updated", int64_t{0});
        thing.properties[name] = std::move(entry);
      }
      if (t.contains("state") && t["state"].is_object()) {
        const auto& s = t["state"];
        thing.state = ThingState{s.value("status", ""), s.value("reason", ""),
                                 s.value("timestamp", int64_t{0})};
      }
      for (const auto& e : t.value("events", nlohmann::json::array())) {
        PushBounded(thing.events,
                    EventEntry{e.at("name").get<std::string>(),
                               ValueFromJson(e.value("value", nlohmann::json())),
                               e.value("timestamp", int64_t{0})},
                    kMaxEvents);
      }
      for (const auto& a : t.value("actions", nlohmann::json::array())) {
        ActionEntry entry;
        entry.action_id = a.at("actionId").get<std::string>();
        entry.name = a.value("name", "");
        if (a.contains("input") && !a["input"].is_null()) entry.input = ValueFromJson(a["input"]);
        entry.requested = a.value("requested", int64_t{0});
        entry.status = a.value("status", "pending");
        // An action cannot be answered across a restart of the platform.
        if (entry.status == "pending") entry.status = "CANCELED";
        if (a.contains("output") && !a["output"].is_null())
          entry.output = ValueFromJson(a["output"]);
        entry.answered = a.value("answered", int64_t{0});
        PushBounded(thing.actions, std::move(entry), kMaxActions);
      }
      next_id = std::max(next_id, thing.id + 1);
      const uint64_t id = thing.id;
      if (!things.emplace(id, std::move(thing)).second) return Errorf("thing {} appears twice", id);
    }
    // The next id is at least one above the largest stored id: with ids 3 and 7 and nextThingId 5,
    // it becomes 8.
    next_id = std::max(next_id, document.value("nextThingId", uint64_t{1}));
  } catch (const nlohmann::json::exception& e) {
    return Errorf("malformed state: {}", e.what());
  }
  std::lock_guard<std::mutex> lock(mu_);
  things_ = std::move(things);
  next_id_ = next_id;
  TouchLocked();
  return {};
}

}  // namespace gatewaysim
