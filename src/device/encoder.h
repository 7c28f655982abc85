#pragma once

// The device message encoder: turns a device record's configuration and
// channel properties into Configuration, Write, Fota and LogicImage messages,
// and a device's State message into the property values that changed.
//
// The encoder is stateless and holds no lock: the record gathers what it needs
// under its own lock (snapshots) and calls the encoder without holding it.
// Every operation takes arbitrary input and reports failures as errors; none
// throws.
//
// Encoded messages are returned as std::string holding the protobuf bytes,
// ready to publish.

#include <google/protobuf/struct.pb.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agentkit/errors.h"
#include "agentkit/result.h"
#include "gateway/gateway.pb.h"
#include "tessilv2.pb.h"

namespace device {

// ---------------------------------------------------------------------------
// Inputs and outputs

// The device's module list: module type names in slot order (a non-text entry
// counts as an unknown module type).
using ModuleList = std::vector<google::protobuf::Value>;

// Lets the maps below be searched with a std::string_view without building a
// std::string for every lookup.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Properties by name, as a device record holds and clones them.
using PropertyPtr = std::shared_ptr<gateway::Property>;
using PropertyMap = std::unordered_map<std::string, PropertyPtr, NameHash, std::equal_to<>>;

// The stored value of one property; nullopt when the property holds none.
using StoredValue = std::optional<google::protobuf::Value>;

// What the state decoder compares a State message against. Deciding what
// changed needs only names and current values, so the record copies just
// those under its lock instead of cloning whole properties.
struct StateSnapshot {
  // Every active property ("CSQ" and the module channels) → its stored value.
  std::unordered_map<std::string, StoredValue, NameHash, std::equal_to<>> Active;
  // Whether the thing has the static property "channel_status", and its
  // stored value when it has one.
  bool HasChannelStatus = false;
  StoredValue ChannelStatus;
};

// One property value that a State message changed. Names are unique within
// one decoding result.
struct ChangedValue {
  std::string Name;
  google::protobuf::Value Value;
};
using StateChanges = std::vector<ChangedValue>;

// ---------------------------------------------------------------------------
// The encoder

class Encoder {
 public:
  virtual ~Encoder() = default;

  // Module-type rules (see vocabulary.h).
  virtual tessilv2::DigitalChannelType AssignDigitalChannelType(int32_t module_type) const = 0;
  virtual bool IsModuleReadOnly(int32_t module_type) const = 0;

  // Encoded Configuration: "interval" from `config` and one module
  // configuration per entry of `modules`, validated against `properties`
  // (the record's active properties).
  virtual agentkit::Result<std::string> MarshalConfiguration(
      const google::protobuf::Struct& config, const ModuleList& modules,
      const PropertyMap& properties) const = 0;

  // Encoded Fota with value DefaultFotaValue: the bytes 08 01. Never fails.
  virtual std::string MarshalFota() const = 0;

  // Encoded LogicImage for the action `action` ("configured_logic",
  // "logic_image", "raw_logic", "erase_logic") and its input (nullptr when
  // absent).
  virtual agentkit::Result<std::string> MarshalLogic(
      const ModuleList& modules, std::string_view action,
      const google::protobuf::Value* input) const = 0;

  // Encoded Write: the written channel's new value with the stored values of
  // the other channels of its module; an empty ModuleWrite for every other
  // module. Fails, without reading outside `modules`, when the property name
  // carries no module number or names a module the device does not have.
  virtual agentkit::Result<std::string> MarshalWrite(const ModuleList& modules,
                                                     const PropertyMap& properties,
                                                     const gateway::Write& write) const = 0;

  // The values a State payload changes with respect to `snapshot`: "CSQ",
  // module channels and "channel_status". All or nothing: any error returns
  // no value at all.
  virtual agentkit::Result<StateChanges> UnmarshalState(const StateSnapshot& snapshot,
                                                        std::string_view payload) const = 0;
};
using EncoderPtr = std::shared_ptr<const Encoder>;

// The encoder of protocol "2.0".
EncoderPtr NewEncoder();

// The implementation behind NewEncoder; its operations are spread over
// config_encoding.cc, state_decoding.cc and logic_compiler.cc.
class encoder final : public Encoder {
 public:
  explicit encoder(std::string protocol) : protocol_(std::move(protocol)) {}

  const std::string& protocol() const { return protocol_; }

  tessilv2::DigitalChannelType AssignDigitalChannelType(int32_t module_type) const override;
  bool IsModuleReadOnly(int32_t module_type) const override;
  agentkit::Result<std::string> MarshalConfiguration(const google::protobuf::Struct& config,
                                                     const ModuleList& modules,
                                                     const PropertyMap& properties) const override;
  std::string MarshalFota() const override;
  agentkit::Result<std::string> MarshalLogic(const ModuleList& modules, std::string_view action,
                                             const google::protobuf::Value* input) const override;
  agentkit::Result<std::string> MarshalWrite(const ModuleList& modules,
                                             const PropertyMap& properties,
                                             const gateway::Write& write) const override;
  agentkit::Result<StateChanges> UnmarshalState(const StateSnapshot& snapshot,
                                                std::string_view payload) const override;

 private:
  std::string protocol_;
};

// ---------------------------------------------------------------------------
// Building blocks, exposed for the record and for tests.

// Module encoders shared by configurations and writes. `prefix` is the channel
// name prefix ("module_1.channel_"); `write`, when given, is the channel being
// written: it takes the write's value and is not validated.
agentkit::Result<tessilv2::ModuleConfiguration::DigitalModuleConfiguration> marshallDigitalModule(
    int32_t module_type, std::string_view prefix, uint8_t channels, const PropertyMap& properties,
    const gateway::Write* write);
agentkit::Result<tessilv2::ModuleConfiguration::AnalogModuleConfiguration> marshallAnalogModule(
    int32_t module_type, std::string_view prefix, uint8_t channels, const PropertyMap& properties,
    const gateway::Write* write);

// Global channel number of channel `channel` of the module at `position`: the
// channel counts of all modules before it plus `channel`; -1 when `position`
// is not in `modules` or `channel` is not below that module's channel count.
int64_t calculateChannelNumber(const ModuleList& modules, int64_t position, int64_t channel);

// The eight channel flags (0/1) of the first byte: flag i is bit 7 - i.
// nullopt for an empty byte string: such a module reports no channels.
std::optional<std::array<uint8_t, 8>> decodeBytes(std::string_view bytes);

// One byte from n channel flags: flag i (non-zero = on) is bit n - 1 - i.
// For eight flags the inverse of decodeBytes. Bits beyond the byte are dropped.
uint8_t encodeBytes(std::span<const uint8_t> flags);

// A new list with the bytes of `bytes` in reverse order.
std::vector<uint8_t> reverseByte(std::span<const uint8_t> bytes);

// Number conversions of the device messages: truncation toward zero,
// saturating at the ends of the target range (NaN gives 0), so that no input
// has an undefined result.
int32_t TruncateToInt32(double number);
// Dead bands: truncated, then clamped to 0 .. 2^32 - 1.
uint32_t TruncateToUint32(double number);

// The number a Value holds; 0 for any other kind.
double NumberOf(const google::protobuf::Value& value);
// The text a Value holds; the empty text for any other kind.
std::string_view TextOf(const google::protobuf::Value& value);

}  // namespace device
