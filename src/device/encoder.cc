/*
 * Provides the single shared encoder instance and forwards the module-type rules. It also encodes
 * the Fota message and supplies the helpers the message encoders share: saturating number
 * truncation, Value accessors, the channel-flag byte format and global channel numbering. Apart
 * from that one instance, none of these functions keeps state.
 */
#include "device/encoder.h"

#include <cmath>
#include <limits>

#include "device/vocabulary.h"

namespace device {

EncoderPtr NewEncoder() {
  // Stateless: every record can share one instance.
  static const EncoderPtr shared = std::make_shared<const encoder>("2.0");
  return shared;
}

tessilv2::DigitalChannelType encoder::AssignDigitalChannelType(int32_t module_type) const {
  // The call is qualified with device:: because the member of the same name would otherwise hide
  // the free function and call itself.
  return device::AssignDigitalChannelType(module_type);
}

bool encoder::IsModuleReadOnly(int32_t module_type) const {
  return device::IsModuleReadOnly(module_type);
}

std::string encoder::MarshalFota() const {
  tessilv2::Fota fota;
  fota.set_value(DefaultFotaValue);
  return fota.SerializeAsString();
}

// ---------------------------------------------------------------------------
// Numbers and values

int32_t TruncateToInt32(double number) {
  if (std::isnan(number)) return 0;
  // The range checks come before the cast, because converting an out-of-range double to an integer
  // is undefined; <= and >= also catch the infinities. For example, 3.9 gives 3, -3.9 gives -3,
  // and 1e12 gives the maximum.
  if (number <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (number >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(number);  // truncates toward zero
}

uint32_t TruncateToUint32(double number) {
  // Here -5 gives 0; 0.7 passes this check and becomes 0 through truncation below.
  if (std::isnan(number) || number <= 0) return 0;
  if (number >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(number);
}

double NumberOf(const google::protobuf::Value& value) {
  return value.kind_case() == google::protobuf::Value::kNumberValue ? value.number_value() : 0;
}

// The view points into the string held by `value`, so it must not outlive that Value.
std::string_view TextOf(const google::protobuf::Value& value) {
  return value.kind_case() == google::protobuf::Value::kStringValue
             ? std::string_view(value.string_value())
             : std::string_view();
}

// ---------------------------------------------------------------------------
// Digital byte format and channel numbering

std::optional<std::array<uint8_t, 8>> decodeBytes(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto byte = static_cast<uint8_t>(bytes.front());
  std::array<uint8_t, 8> flags{};
  // Flag 0 is the most significant bit, and only the first byte is read. For example, byte 0xA0
  // (1010 0000) gives flags 1,0,1,0,0,0,0,0.
  for (int i = 0; i < 8; ++i) flags[i] = (byte >> (7 - i)) & 1;
  return flags;
}

std::vector<uint8_t> reverseByte(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.rbegin(), bytes.rend());
}

uint8_t encodeBytes(std::span<const uint8_t> flags) {
  // Reading the list backwards, position k is bit k (the same as reversing it
  // first, without the copy); bits beyond the byte are lost.
  unsigned byte = 0;
  const size_t n = flags.size();
  // With more than eight flags, only the last eight reach the byte. For example, flags 1,0,1 set
  // bits 2 and 0, giving byte 5.
  for (size_t k = 0; k < n && k < 8; ++k) {
    if (flags[n - 1 - k] != 0) byte |= 1u << k;
  }
  return static_cast<uint8_t>(byte);
}

int64_t calculateChannelNumber(const ModuleList& modules, int64_t position, int64_t channel) {
  if (position < 0 || channel < 0 || position >= static_cast<int64_t>(modules.size())) return -1;
  int64_t before = 0;
  // For example, if the modules before the third have 8 and 4 channels, channel 1 of the third
  // module is 8 + 4 + 1 = 13.
  for (int64_t m = 0; m < position; ++m) before += ModuleChannels(TextOf(modules[m]));
  if (channel >= ModuleChannels(TextOf(modules[position]))) return -1;
  return before + channel;
}

}  // namespace device
