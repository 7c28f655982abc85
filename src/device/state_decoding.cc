// State decoding: a device's State message → the property values it changes.
//
// This runs for every state message of every device, so it avoids what does
// not change the answer: the message is decoded into an arena on the stack,
// wire types are checked without reflection, channel names are built in one
// buffer, and the channel status summary is compared with the stored one
// before any Value is built for it.

#include <google/protobuf/arena.h>
#include <google/protobuf/unknown_field_set.h>

#include <charconv>
#include <climits>
#include <utility>
#include <vector>

#include "device/encoder.h"
#include "device/vocabulary.h"

namespace device {

namespace {

using google::protobuf::UnknownFieldSet;
using google::protobuf::Value;

bool SameScalar(const Value& stored, const Value& fresh) {
  if (stored.kind_case() != fresh.kind_case()) return false;
  switch (fresh.kind_case()) {
    case Value::kNumberValue:
      return stored.number_value() == fresh.number_value();
    case Value::kBoolValue:
      return stored.bool_value() == fresh.bool_value();
    default:
      return false;  // state values are numbers and booleans only
  }
}

bool Differs(const StoredValue& stored, const Value& fresh) {
  return !stored.has_value() || !SameScalar(*stored, fresh);
}

using Statuses = std::vector<std::pair<std::string, std::string>>;

// Whether the stored "channel_status" value equals the struct `statuses`
// describes (names are unique, so equal sizes and all entries found suffice).
bool SameStatuses(const StoredValue& stored, const Statuses& statuses) {
  if (!stored.has_value() || stored->kind_case() != Value::kStructValue) return false;
  const auto& fields = stored->struct_value().fields();
  if (fields.size() != statuses.size()) return false;
  for (const auto& [name, status] : statuses) {
    auto it = fields.find(name);
    if (it == fields.end() || it->second.kind_case() != Value::kStringValue ||
        it->second.string_value() != status) {
      return false;
    }
  }
  return true;
}

// The protobuf runtime keeps a known field that arrives with the wrong wire
// type among the unknown fields instead of failing; such a message is corrupt
// and must not be read as if the field were missing. Returns the number of
// the first such field, or 0.
int SetAsideKnownField(const UnknownFieldSet& unknown, int highest_known) {
  for (int i = 0; i < unknown.field_count(); ++i) {
    int number = unknown.field(i).number();
    if (number >= 1 && number <= highest_known) return number;
  }
  return 0;
}

agentkit::Error WrongWireType(const google::protobuf::Descriptor* descriptor, int number) {
  return agentkit::Errorf("proto: wrong wire type for field {} of tessilv2.State",
                          descriptor->FindFieldByNumber(number)->full_name());
}

template <typename M>
const UnknownFieldSet& UnknownFields(const M& message) {
  return message.GetReflection()->GetUnknownFields(message);
}

agentkit::Error CheckWireTypes(const tessilv2::State& state) {
  if (int n = SetAsideKnownField(UnknownFields(state), 2)) {
    return WrongWireType(tessilv2::State::descriptor(), n);
  }
  for (const auto& module : state.module_state()) {
    if (int n = SetAsideKnownField(UnknownFields(module), 3)) {
      return WrongWireType(tessilv2::State::ModuleState::descriptor(), n);
    }
    if (module.has_analog()) {
      if (int n = SetAsideKnownField(UnknownFields(module.analog()), 1)) {
        return WrongWireType(tessilv2::State::AnalogModuleState::descriptor(), n);
      }
    } else if (module.has_digital()) {
      if (int n = SetAsideKnownField(UnknownFields(module.digital()), 1)) {
        return WrongWireType(tessilv2::State::DigitalModuleState::descriptor(), n);
      }
    }
  }
  return {};
}

void AppendNumber(std::string& out, long long n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

agentkit::Result<StateChanges> encoder::UnmarshalState(const StateSnapshot& snapshot,
                                                       std::string_view payload) const {
  alignas(16) char first_block[4096];
  google::protobuf::ArenaOptions options;
  options.initial_block = first_block;
  options.initial_block_size = sizeof first_block;
  google::protobuf::Arena arena(options);
  auto* state = google::protobuf::Arena::CreateMessage<tessilv2::State>(&arena);
  if (payload.size() > static_cast<size_t>(INT_MAX) ||
      !state->ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return agentkit::Errorf("proto: cannot parse invalid wire-format data for tessilv2.State");
  }
  if (auto err = CheckWireTypes(*state)) return err;

  StateChanges out;
  auto csq = snapshot.Active.find(kCSQProperty);
  if (csq == snapshot.Active.end()) {
    return agentkit::Errorf("property {} does not exist", kCSQProperty);
  }
  Value csq_value;
  csq_value.set_number_value(state->csq());
  if (Differs(csq->second, csq_value)) {
    out.push_back({std::string(kCSQProperty), std::move(csq_value)});
  }

  Statuses statuses;
  std::string name;
  for (int m = 0; m < state->module_state_size(); ++m) {
    const auto& module = state->module_state(m);
    name.assign("module_");
    AppendNumber(name, m);
    name.append(".channel_");
    const size_t base = name.size();

    // Looks up channel i, records its value when it changed and its status
    // when it is not NORMAL.
    auto visit = [&](int i, Value& value) -> agentkit::Error {
      name.resize(base);
      AppendNumber(name, i);
      auto stored = snapshot.Active.find(name);
      if (stored == snapshot.Active.end()) {
        return agentkit::Errorf("property {} does not exist", name);
      }
      if (Differs(stored->second, value)) out.push_back({name, std::move(value)});
      if (i < module.status_size() && module.status(i) != tessilv2::State::NORMAL) {
        statuses.emplace_back(name, ChannelStatusName(module.status(i)));
      }
      return {};
    };

    switch (module.module_case()) {
      case tessilv2::State::ModuleState::kAnalog: {
        const auto& values = module.analog().values();
        for (int i = 0; i < values.size(); ++i) {
          Value value;
          value.set_number_value(values[i]);
          if (auto err = visit(i, value)) return err;
        }
        break;
      }
      case tessilv2::State::ModuleState::kDigital: {
        // An empty byte string carries no channel at all: the module reports
        // nothing, like an analog module without values, and the rest of the
        // message still applies.
        auto flags = decodeBytes(module.digital().values());
        if (!flags) break;
        for (int i = 0; i < 8; ++i) {
          Value value;
          value.set_bool_value((*flags)[i] == 1);
          if (auto err = visit(i, value)) return err;
        }
        break;
      }
      case tessilv2::State::ModuleState::MODULE_NOT_SET:
        return agentkit::Errorf(
            "unknown module state <none>: module_{} has neither analog nor "
            "digital values",
            m);
    }
  }

  if (statuses.empty()) statuses.emplace_back("All", "NORMAL");
  if (!snapshot.HasChannelStatus) {
    return agentkit::Errorf("property {} does not exist", kChannelStatusProperty);
  }
  if (!SameStatuses(snapshot.ChannelStatus, statuses)) {
    Value status_value;
    auto* fields = status_value.mutable_struct_value()->mutable_fields();
    for (auto& [channel, status] : statuses) (*fields)[channel].set_string_value(std::move(status));
    out.push_back({std::string(kChannelStatusProperty), std::move(status_value)});
  }
  return out;
}

}  // namespace device
