#pragma once

// The fixed vocabulary every part of the device model shares: module-type
// rules, the module channel table, defaults, the device error catalogue, the
// compiled patterns, default titles, the values of the static properties and
// the name/number lookups of the device schema's enumerations.
//
// Everything here is built before main runs and never changes afterwards, so
// all threads read it without locking.

#include <google/protobuf/struct.pb.h>
#include <re2/re2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/errors.h"
#include "tessilv2.pb.h"

namespace device {

// ---------------------------------------------------------------------------
// Module-type rules

// Kind of a module type number; the numbers are those the logic image stores
// as the input kind (1 digital, 0 analog).
enum class ModuleKind : int { kInvalid = -1, kAnalog = 0, kDigital = 1 };

// 1..6 digital, 7..14 analog, anything else invalid.
ModuleKind ModuleKindOf(int32_t module_type);

// INPUT for every type other than the DO and DUP types (analog types and
// unknown numbers included).
tessilv2::DigitalChannelType AssignDigitalChannelType(int32_t module_type);

// True for the DI types and the analog input types; false for everything else,
// unknown numbers included.
bool IsModuleReadOnly(int32_t module_type);

// True when `channel_type` (a DigitalChannelType number for digital modules, an
// AnalogChannelType number for analog ones) is allowed on `module_type`.
bool validateModuleTypes(int32_t module_type, int32_t channel_type);

// Module type name → channel count. Holds exactly the named module types
// except UNKNOWN_TESSIL.
extern const std::map<std::string, uint8_t, std::less<>>& ModuleChannelsMap;

// Channel count of a module type name; 0 for a name not in ModuleChannelsMap.
uint8_t ModuleChannels(std::string_view module_type_name);

// ---------------------------------------------------------------------------
// Enumeration names and numbers of the device schema.
//
// Number → name gives the decimal text for a number without a name; name →
// number is exact and case-sensitive and gives 0 for an unknown name. The
// Find* forms tell an unknown name apart from the name of value 0.

std::string ModuleTypeName(int32_t number);
int32_t ModuleTypeNumber(std::string_view name);

std::string DigitalChannelTypeName(int32_t number);
int32_t DigitalChannelTypeNumber(std::string_view name);
std::optional<int32_t> FindDigitalChannelType(std::string_view name);

std::string AnalogChannelTypeName(int32_t number);
int32_t AnalogChannelTypeNumber(std::string_view name);
std::optional<int32_t> FindAnalogChannelType(std::string_view name);

// State.ChannelStatus: "NORMAL", "SHORT", "OVERLOAD", "DAMAGED", else decimal.
std::string ChannelStatusName(int32_t number);

// ---------------------------------------------------------------------------
// Defaults

// The type of every Tessil Mobile thing ("@type", default thing title).
inline constexpr std::string_view kThingType = "vimo.dozazavuduva";

inline constexpr std::string_view DefaultDescription = "VIMO Tessil Mobile";
inline constexpr std::string_view DefaultFirmwareVersion = "undefined";
inline constexpr int DefaultIntervalValue = 1000;
inline constexpr bool DefaultAutoDelivery = true;
inline constexpr double DefaultAnalogValue = 0.0;
inline constexpr int32_t DefaultFotaValue = 1;
inline constexpr std::array<uint8_t, 4> DefaultLogicVersion = {0x00, 0x00, 0x00, 0x00};

// Names of the static properties and the delivery event.
inline constexpr std::string_view kChannelStatusProperty = "channel_status";
inline constexpr std::string_view kConfiguredLogicProperty = "configured_logic";
inline constexpr std::string_view kCSQProperty = "CSQ";
inline constexpr std::string_view kConfigDeliveryEvent = "configuration_delivery";

// ---------------------------------------------------------------------------
// Device error catalogue (compared by identity, fixed messages).

extern const agentkit::Error ErrEmptySyncResponse;     // "empty sync response"
extern const agentkit::Error ErrIdNotFound;            // "identifiers not found"
extern const agentkit::Error ErrModulesNotFound;       // "module types not found"
extern const agentkit::Error ErrFirmwareNotFound;      // "firmware not found"
extern const agentkit::Error ErrIntervalNotFound;      // "sending interval not found"
extern const agentkit::Error ErrAutoDeliveryNotFound;  // "auto.delivery not found"
extern const agentkit::Error ErrInputNotFound;         // "action input not found"
extern const agentkit::Error ErrInvalidModuleType;     // "invalid module type"
extern const agentkit::Error ErrLogicNotSupported;     // "logic not supported"
extern const agentkit::Error ErrLogicInvalidValues;    // "invalid logic values"
// "property deletion is not allowed for Tessil Mobile devices"
extern const agentkit::Error ErrDeleteProperty;

// ---------------------------------------------------------------------------
// Compiled patterns (RE2, Perl syntax).

extern const RE2& regActiveProperty;  // ^(CSQ|module_\d+\.channel_\d+)$
extern const RE2& regDelPrefix;       // ^CH\d+_
extern const RE2& regDelUnderscores;  // _
extern const RE2& regFindIndex;       // \d+
extern const RE2& regComparisons;     // -\((=|==|!=|<>|>\d+|<\d+)\)-
extern const RE2& regItems;           // (-\(|\)-)
extern const RE2& regChannels;        // [0-9]+
extern const RE2& regAnalogAction;    // \d+$

// True when `name` is an active property (a module channel or "CSQ");
// every other property of a device is static.
bool IsActiveProperty(std::string_view name);

// Every non-overlapping match of `re` in `text`, left to right.
std::vector<std::string_view> FindAllMatches(const RE2& re, std::string_view text);

// ---------------------------------------------------------------------------
// Titles and static property values

// "Vimo: Dozazavuduva (<identifier>)".
std::string CreateDefaultThingTitle(std::string_view identifier);

// E.g. ("module_2.channel_5", "CH4_AV_OUTPUT") → "MOD 2 - AV OUTPUT - CH 5";
// a name with fewer than two numbers prints "?" for them.
std::string CreateDefaultPropertyTitle(std::string_view channel_name,
                                       std::string_view channel_type);

// The "configuration_delivery" event value: {"date", "status", "reason"?}.
// "status" is "SUCCESS" for no error, else "FAILURE" with "reason" = the
// error's text. The date is the local time of `now` (default:
// agentkit::Now()), e.g. "5 Mar 2021 09:07".
google::protobuf::Value CreateConfigDelivery(const agentkit::Error& err);
google::protobuf::Value CreateConfigDelivery(const agentkit::Error& err,
                                             std::chrono::system_clock::time_point now);

// Prints a broken-down local time as "5 Mar 2021 09:07" (English month
// abbreviations whatever the process locale).
std::string FormatDeliveryDate(const std::tm& local);

// {"status": "UNKNOWN"}
google::protobuf::Value CreateDefaultChannelStatus();
// {"no_logic": "no logic configured yet"}
google::protobuf::Value CreateDefaultConfiguredLogic();

}  // namespace device
