// The logic image compiler.
//
// A logic list is a list of items "<input>-(<action>)-<output>", e.g.
// "module_2.channel_1-(>500)-module_1.channel_0". Each item becomes six bytes
// of the image behind the four version bytes: input channel, output channel,
// input kind, action, 16-bit threshold (little-endian).

#include <fmt/format.h>

#include <string>
#include <unordered_map>

#include "device/encoder.h"
#include "device/vocabulary.h"

namespace device {

namespace {

using google::protobuf::ListValue;
using google::protobuf::Value;

// These are the action names MarshalLogic accepts and the input keys it looks for.
// configured_logic is resolved into one of the other three actions by the key its input holds.
constexpr std::string_view kConfiguredLogic = "configured_logic";
constexpr std::string_view kEraseLogic = "erase_logic";
constexpr std::string_view kLogicImage = "logic_image";
constexpr std::string_view kRawLogic = "raw_logic";
constexpr std::string_view kLogicList = "logic_list";
constexpr std::string_view kRawList = "raw_list";
constexpr std::string_view kNoLogic = "no_logic";

// The action input must be a struct with at least one field.
bool IsFilledStruct(const Value* input) {
  return input != nullptr && input->kind_case() == Value::kStructValue &&
         !input->struct_value().fields().empty();
}

const Value* FindField(const Value& input, std::string_view key) {
  // Assumes `input` holds a struct, which IsFilledStruct checks first. The result points into
  // `input` and lives only as long as it does.
  const auto& fields = input.struct_value().fields();
  auto it = fields.find(std::string(key));
  return it == fields.end() ? nullptr : &it->second;
}

// A run of decimal digits as a number, saturating instead of overflowing: a
// huge module or channel number is simply one the device does not have.
int64_t ParseDecimal(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (char d : digits) {
    int digit = d - '0';
    // The bound is tested before multiplying. For example, with value 922337203685477580 and digit
    // 8, (kMax - 8) / 10 is 922337203685477579, so kMax is returned instead of overflowing.
    // Expects only the digits 0 to 9.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

// The low 16 bits of a run of decimal digits of any length.
uint16_t ParseDecimalLow16(std::string_view digits) {
  uint32_t value = 0;
  // Masking after each step keeps the value below 65536 and gives the same result as masking at
  // the end: "70000" gives 70000 - 65536 = 4464.
  for (char d : digits) value = (value * 10 + static_cast<uint32_t>(d - '0')) & 0xFFFF;
  return static_cast<uint16_t>(value);
}

// The pieces of `text` between the matches of `re`.
std::vector<std::string_view> Split(const RE2& re, std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (std::string_view match : FindAllMatches(re, text)) {
    // The offset comes from a pointer difference, so the matches must be views into `text`. Text
    // before the first match and after the last is kept, so two matches give three pieces.
    size_t at = static_cast<size_t>(match.data() - text.data());
    parts.push_back(text.substr(start, at - start));
    start = at + match.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

agentkit::Error NotAList(std::string_view key) {
  return agentkit::WrapErrorf(ErrLogicInvalidValues, "{}: {} is not a list", ErrLogicInvalidValues,
                              key);
}

agentkit::Result<std::string> CompileLogicList(const ModuleList& modules, const ListValue& list) {
  const int n = list.values_size();
  // The image is zero-filled to its final size: four version bytes, then item j at offset 4 + 6j.
  // So three items give 22 bytes, and any threshold bytes left unwritten stay 0.
  std::string image(4 + 6 * static_cast<size_t>(n), '\0');
  std::copy(DefaultLogicVersion.begin(), DefaultLogicVersion.end(), image.begin());

  // Items that drive the same output from the same input contradict each
  // other, whatever the comparison: keyed by the item without its operator.
  std::unordered_map<std::string, std::string_view> seen;
  for (int j = 0; j < n; ++j) {
    // A non-text element reads as empty text and fails the three-piece check below.
    const std::string_view item = TextOf(list.values(j));
    const size_t at = 4 + 6 * static_cast<size_t>(j);

    const auto parts = Split(regItems, item);
    // Exactly three pieces are required: input, action and output.
    if (parts.size() != 3) {
      return agentkit::WrapErrorf(ErrLogicInvalidValues, "logic {}: {}", item,
                                  ErrLogicInvalidValues);
    }
    const std::string_view input = parts[0], action = parts[1], output = parts[2];

    std::string key(item);
    RE2::GlobalReplace(&key, regComparisons, "-");
    // On a duplicate key, emplace keeps the first item, and its text is quoted in the error. The
    // stored views stay valid because `list` outlives the map.
    auto [earlier, inserted] = seen.emplace(std::move(key), item);
    if (!inserted) {
      return agentkit::Errorf("logic {}: in conflict with logic {}", item, earlier->second);
    }

    const auto in_runs = FindAllMatches(regChannels, input);
    if (in_runs.empty()) {
      return agentkit::Errorf("logic {}: unable to extract the channel number from the given input",
                              item);
    }
    // The first digit run is the module number, used directly as the position in `modules`; the
    // second run is the channel within that module. A missing second run, or a channel the module
    // lacks, gives -1.
    const int64_t in_module = ParseDecimal(in_runs[0]);
    // Module 1 is reserved for outputs; every output must name it.
    if (in_module == 1) return agentkit::Errorf("logic {}: module_1 cannot be used as input", item);
    const int64_t in_channel =
        in_runs.size() < 2 ? -1
                           : calculateChannelNumber(modules, in_module, ParseDecimal(in_runs[1]));
    if (in_channel == -1) {
      return agentkit::Errorf("logic {}: unable to extract the channel number from the given input",
                              item);
    }
    // Only the low byte of the global channel number is stored, so channel 300 is written as 44.
    image[at] = static_cast<char>(in_channel & 0xFF);

    const auto out_runs = FindAllMatches(regChannels, output);
    if (out_runs.empty()) {
      return agentkit::Errorf(
          "logic {}: unable to extract the channel number from the given output", item);
    }
    if (ParseDecimal(out_runs[0]) != 1) {
      return agentkit::Errorf("logic {}: only module_1 can be used as output, {} is invalid", item,
                              output);
    }
    const int64_t out_channel =
        out_runs.size() < 2 ? -1 : calculateChannelNumber(modules, 1, ParseDecimal(out_runs[1]));
    if (out_channel == -1) {
      return agentkit::Errorf(
          "logic {}: unable to extract the channel number from the given output", item);
    }
    image[at + 1] = static_cast<char>(out_channel & 0xFF);

    // This index is in range: calculateChannelNumber returned -1 for any position outside
    // `modules`, and that case has already failed.
    const ModuleKind kind = ModuleKindOf(ModuleTypeNumber(TextOf(modules[in_module])));
    if (kind == ModuleKind::kInvalid) {
      return agentkit::Errorf("logic {}: unable to extract the input type", item);
    }
    // The kind byte is 1 for digital and 0 for the other valid kind.
    image[at + 2] = static_cast<char>(kind == ModuleKind::kDigital ? 1 : 0);

    if (kind == ModuleKind::kDigital) {
      if (action == "=" || action == "==") {
        image[at + 3] = 1;
      } else if (action == "!=" || action == "<>") {
        image[at + 3] = 0;
      } else {
        return agentkit::Errorf(
            "logic {}: the action {} is invalid for digital inputs, please use =, == for equal or "
            "!=, <> for opposite",
            item, action);
      }
      // A digital input has no threshold: bytes at + 4 and at + 5 stay 0.
      continue;
    }

    // '>' is tested first, so an analog action containing both signs, such as "<>", counts as
    // higher-than.
    if (action.find('>') != std::string_view::npos) {
      image[at + 3] = 1;
    } else if (action.find('<') != std::string_view::npos) {
      image[at + 3] = 0;
    } else {
      return agentkit::Errorf(
          "logic {}: the action {} is invalid for analog inputs, please use > for higher than or < "
          "for lower than",
          item, action);
    }
    const auto threshold = FindAllMatches(regAnalogAction, action);
    if (threshold.empty()) {
      return agentkit::Errorf("logic {}: unable to extract threshold from action {}", item, action);
    }
    // The threshold is stored little-endian: 500 is written as 0xF4 then 0x01. Larger numbers keep
    // only their low 16 bits.
    const uint16_t value = ParseDecimalLow16(threshold.front());
    image[at + 4] = static_cast<char>(value & 0xFF);
    image[at + 5] = static_cast<char>(value >> 8);
  }
  return image;
}

// The image has one byte per element: 300 gives 44, -1 gives 255, and 2.9 gives 2.
std::string RawImage(const ListValue& list) {
  std::string image;
  image.reserve(static_cast<size_t>(list.values_size()));
  for (const Value& element : list.values()) {
    // Low 8 bits of the truncated number; anything else is 0.
    image.push_back(static_cast<char>(TruncateToInt32(NumberOf(element)) & 0xFF));
  }
  return image;
}

}  // namespace

agentkit::Result<std::string> encoder::MarshalLogic(const ModuleList& modules,
                                                    std::string_view action,
                                                    const Value* input) const {
  // For configured_logic, the key decides: no_logic wins over logic_list, which wins over
  // raw_list. An input with none of these keys is not supported.
  if (action == kConfiguredLogic) {
    // The stored logic of a thing names its own kind by its key.
    if (!IsFilledStruct(input)) return ErrLogicInvalidValues;
    if (FindField(*input, kNoLogic) != nullptr) {
      action = kEraseLogic;
    } else if (FindField(*input, kLogicList) != nullptr) {
      action = kLogicImage;
    } else if (FindField(*input, kRawList) != nullptr) {
      action = kRawLogic;
    } else {
      return ErrLogicNotSupported;
    }
  }

  std::string image;
  // Erasing sends only the four version bytes and needs no input.
  if (action == kEraseLogic) {
    image.assign(DefaultLogicVersion.begin(), DefaultLogicVersion.end());
  } else {
    // This check comes before the action is matched, so an unknown action with a missing or empty
    // input reports ErrLogicInvalidValues rather than ErrLogicNotSupported.
    if (!IsFilledStruct(input)) return ErrLogicInvalidValues;
    if (action == kLogicImage) {
      const Value* list = FindField(*input, kLogicList);
      // A missing key and a key that is not a list give different errors.
      if (list == nullptr) return ErrInputNotFound;
      if (list->kind_case() != Value::kListValue) return NotAList(kLogicList);
      auto compiled = CompileLogicList(modules, list->list_value());
      // Any compile error is returned as is, and no message is built.
      if (!compiled.ok()) return compiled.error();
      image = std::move(compiled).value();
    } else if (action == kRawLogic) {
      const Value* list = FindField(*input, kRawList);
      if (list == nullptr) return ErrInputNotFound;
      if (list->kind_case() != Value::kListValue) return NotAList(kRawList);
      image = RawImage(list->list_value());
    } else {
      return ErrLogicNotSupported;
    }
  }

  tessilv2::LogicImage message;
  message.set_image(std::move(image));
  return message.SerializeAsString();
}

}  // namespace device
