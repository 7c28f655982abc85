#include "device/vocabulary.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <cctype>

#include "agentkit/utils/clock.h"
#include "agentkit/value/enum_text.h"

namespace device {

using google::protobuf::EnumDescriptor;
using google::protobuf::Value;

// ---------------------------------------------------------------------------
// Module-type rules

ModuleKind ModuleKindOf(int32_t module_type) {
  if (module_type >= tessilv2::CH8_DI_M12 && module_type <= tessilv2::CH8_DUP_M8) {
    return ModuleKind::kDigital;
  }
  if (module_type >= tessilv2::CH3_AI_INPUT && module_type <= tessilv2::CH4_AV_OUTPUT) {
    return ModuleKind::kAnalog;
  }
  return ModuleKind::kInvalid;
}

tessilv2::DigitalChannelType AssignDigitalChannelType(int32_t module_type) {
  switch (module_type) {
    case tessilv2::CH8_DO_M12:
    case tessilv2::CH8_DO_M8:
      return tessilv2::OUTPUT;
    case tessilv2::CH8_DUP_M12:
    case tessilv2::CH8_DUP_M8:
      return tessilv2::UNIVERSAL;
    default:
      return tessilv2::INPUT;
  }
}

bool IsModuleReadOnly(int32_t module_type) {
  switch (module_type) {
    case tessilv2::CH8_DI_M12:
    case tessilv2::CH8_DI_M8:
    case tessilv2::CH3_AI_INPUT:
    case tessilv2::CH4_AI_INPUT:
    case tessilv2::CH3_AV_INPUT:
    case tessilv2::CH4_AV_INPUT:
      return true;
    default:
      return false;
  }
}

bool validateModuleTypes(int32_t module_type, int32_t channel_type) {
  switch (module_type) {
    case tessilv2::CH8_DI_M12:
    case tessilv2::CH8_DI_M8:
      return channel_type == tessilv2::INPUT;
    case tessilv2::CH8_DO_M12:
    case tessilv2::CH8_DO_M8:
      return channel_type == tessilv2::OUTPUT;
    case tessilv2::CH8_DUP_M12:
    case tessilv2::CH8_DUP_M8:
      return channel_type >= 0 && channel_type <= 3;
    default:
      break;
  }
  if (ModuleKindOf(module_type) != ModuleKind::kAnalog) return false;
  if (channel_type == tessilv2::UNKNOWN_CHANNELTYPE || channel_type == tessilv2::ANCHOFF) {
    return true;
  }
  switch (module_type) {
    case tessilv2::CH3_AI_INPUT:
    case tessilv2::CH4_AI_INPUT:
    case tessilv2::CH3_AI_OUTPUT:
    case tessilv2::CH4_AI_OUTPUT:
      return channel_type >= tessilv2::AN_0_20mA && channel_type <= tessilv2::AN_24_24mA;
    default:  // the voltage types
      return channel_type >= tessilv2::AN_0_10V && channel_type <= tessilv2::AN_5_5V;
  }
}

namespace {
const std::map<std::string, uint8_t, std::less<>>& BuildModuleChannels() {
  static const auto* table = new std::map<std::string, uint8_t, std::less<>>{
      {"CH8_DI_M12", 8},    {"CH8_DO_M12", 8},    {"CH8_DUP_M12", 8},   {"CH8_DI_M8", 8},
      {"CH8_DO_M8", 8},     {"CH8_DUP_M8", 8},    {"CH3_AI_INPUT", 3},  {"CH3_AV_INPUT", 3},
      {"CH4_AI_INPUT", 4},  {"CH4_AV_INPUT", 4},  {"CH3_AI_OUTPUT", 3}, {"CH3_AV_OUTPUT", 3},
      {"CH4_AI_OUTPUT", 4}, {"CH4_AV_OUTPUT", 4},
  };
  return *table;
}
}  // namespace

const std::map<std::string, uint8_t, std::less<>>& ModuleChannelsMap = BuildModuleChannels();

uint8_t ModuleChannels(std::string_view module_type_name) {
  const auto& table = BuildModuleChannels();
  auto it = table.find(module_type_name);
  return it == table.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Enumeration names and numbers

namespace {
std::optional<int32_t> FindEnumValue(const EnumDescriptor* descriptor, std::string_view name) {
  const auto* value = descriptor->FindValueByName(std::string(name));
  if (value == nullptr) return std::nullopt;
  return value->number();
}
}  // namespace

std::string ModuleTypeName(int32_t number) {
  return agentkit::EnumText(tessilv2::ModuleType_descriptor(), number);
}
int32_t ModuleTypeNumber(std::string_view name) {
  return agentkit::EnumNumber(tessilv2::ModuleType_descriptor(), name);
}

std::string DigitalChannelTypeName(int32_t number) {
  return agentkit::EnumText(tessilv2::DigitalChannelType_descriptor(), number);
}
int32_t DigitalChannelTypeNumber(std::string_view name) {
  return agentkit::EnumNumber(tessilv2::DigitalChannelType_descriptor(), name);
}
std::optional<int32_t> FindDigitalChannelType(std::string_view name) {
  return FindEnumValue(tessilv2::DigitalChannelType_descriptor(), name);
}

std::string AnalogChannelTypeName(int32_t number) {
  return agentkit::EnumText(tessilv2::AnalogChannelType_descriptor(), number);
}
int32_t AnalogChannelTypeNumber(std::string_view name) {
  return agentkit::EnumNumber(tessilv2::AnalogChannelType_descriptor(), name);
}
std::optional<int32_t> FindAnalogChannelType(std::string_view name) {
  return FindEnumValue(tessilv2::AnalogChannelType_descriptor(), name);
}

std::string ChannelStatusName(int32_t number) {
  // Called for every abnormal channel of every state message: skip the
  // descriptor lookup for the four named statuses.
  switch (number) {
    case tessilv2::State::NORMAL:
      return "NORMAL";
    case tessilv2::State::SHORT:
      return "SHORT";
    case tessilv2::State::OVERLOAD:
      return "OVERLOAD";
    case tessilv2::State::DAMAGED:
      return "DAMAGED";
    default:
      return agentkit::EnumText(tessilv2::State::ChannelStatus_descriptor(), number);
  }
}

// ---------------------------------------------------------------------------
// Error catalogue

const agentkit::Error ErrEmptySyncResponse = agentkit::Error::New("empty sync response");
const agentkit::Error ErrIdNotFound = agentkit::Error::New("identifiers not found");
const agentkit::Error ErrModulesNotFound = agentkit::Error::New("module types not found");
const agentkit::Error ErrFirmwareNotFound = agentkit::Error::New("firmware not found");
const agentkit::Error ErrIntervalNotFound = agentkit::Error::New("sending interval not found");
const agentkit::Error ErrAutoDeliveryNotFound = agentkit::Error::New("auto.delivery not found");
const agentkit::Error ErrInputNotFound = agentkit::Error::New("action input not found");
const agentkit::Error ErrInvalidModuleType = agentkit::Error::New("invalid module type");
const agentkit::Error ErrLogicNotSupported = agentkit::Error::New("logic not supported");
const agentkit::Error ErrLogicInvalidValues = agentkit::Error::New("invalid logic values");
const agentkit::Error ErrDeleteProperty =
    agentkit::Error::New("property deletion is not allowed for Tessil Mobile devices");

// ---------------------------------------------------------------------------
// Patterns. Compiled on first use and never freed, so that they are valid
// whatever the order in which other translation units initialise.

namespace {
const RE2& Compile(const char* pattern) {
  auto* re = new RE2(pattern);
  return *re;
}
}  // namespace

const RE2& regActiveProperty = Compile(R"(^(CSQ|module_\d+\.channel_\d+)$)");
const RE2& regDelPrefix = Compile(R"(^CH\d+_)");
const RE2& regDelUnderscores = Compile(R"(_)");
const RE2& regFindIndex = Compile(R"(\d+)");
const RE2& regComparisons = Compile(R"(-\((=|==|!=|<>|>\d+|<\d+)\)-)");
const RE2& regItems = Compile(R"((-\(|\)-))");
const RE2& regChannels = Compile(R"([0-9]+)");
const RE2& regAnalogAction = Compile(R"(\d+$)");

bool IsActiveProperty(std::string_view name) {
  // The same test as regActiveProperty, without the regex engine: it runs for
  // every value a state message stores.
  if (name == kCSQProperty) return true;
  auto digits = [](std::string_view& rest) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  constexpr std::string_view kModule = "module_";
  constexpr std::string_view kChannel = ".channel_";
  if (!name.starts_with(kModule)) return false;
  name.remove_prefix(kModule.size());
  if (!digits(name) || !name.starts_with(kChannel)) return false;
  name.remove_prefix(kChannel.size());
  return digits(name) && name.empty();
}

std::vector<std::string_view> FindAllMatches(const RE2& re, std::string_view text) {
  std::vector<std::string_view> matches;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    matches.emplace_back(match.data(), match.size());
    size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
    // An empty match must not stall the scan.
    pos = match.empty() ? end + 1 : end;
  }
  return matches;
}

// ---------------------------------------------------------------------------
// Titles and static property values

std::string CreateDefaultThingTitle(std::string_view identifier) {
  // Built from the thing type: its first two dot-separated pieces, each with
  // a capital first letter.
  std::vector<std::string> pieces;
  std::string_view rest = kThingType;
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if (!piece.empty()) {
      std::string p(piece);
      p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
      pieces.push_back(std::move(p));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  pieces.resize(2);
  return fmt::format("{}: {} ({})", pieces[0], pieces[1], identifier);
}

std::string CreateDefaultPropertyTitle(std::string_view channel_name,
                                       std::string_view channel_type) {
  // The part of the module type name behind "CH<n>_", blanks for underscores.
  std::string middle(channel_type);
  if (RE2::Replace(&middle, regDelPrefix, "")) {
    RE2::GlobalReplace(&middle, regDelUnderscores, " ");
  } else {
    middle.clear();
  }
  auto numbers = FindAllMatches(regFindIndex, channel_name);
  if (numbers.size() >= 2) {
    return fmt::format("MOD {} - {} - CH {}", numbers[0], middle, numbers[1]);
  }
  return fmt::format("MOD {} - {} - CH {}", "?", middle, "?");
}

std::string FormatDeliveryDate(const std::tm& local) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string_view month = (local.tm_mon >= 0 && local.tm_mon < 12) ? kMonths[local.tm_mon] : "???";
  return fmt::format("{} {} {:04} {:02}:{:02}", local.tm_mday, month, local.tm_year + 1900,
                     local.tm_hour, local.tm_min);
}

google::protobuf::Value CreateConfigDelivery(const agentkit::Error& err) {
  return CreateConfigDelivery(err, agentkit::Now());
}

google::protobuf::Value CreateConfigDelivery(const agentkit::Error& err,
                                             std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  Value out;
  auto* fields = out.mutable_struct_value()->mutable_fields();
  (*fields)["date"].set_string_value(FormatDeliveryDate(local));
  if (err) {
    (*fields)["status"].set_string_value("FAILURE");
    (*fields)["reason"].set_string_value(err.Message());
  } else {
    (*fields)["status"].set_string_value("SUCCESS");
  }
  return out;
}

google::protobuf::Value CreateDefaultChannelStatus() {
  Value out;
  (*out.mutable_struct_value()->mutable_fields())["status"].set_string_value("UNKNOWN");
  return out;
}

google::protobuf::Value CreateDefaultConfiguredLogic() {
  Value out;
  (*out.mutable_struct_value()->mutable_fields())["no_logic"].set_string_value(
      "no logic configured yet");
  return out;
}

}  // namespace device
