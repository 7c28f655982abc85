/*
 * Tests the device vocabulary: which module types exist and how many channels each has, per-type
 * rules, enum name and number conversions, error texts, defaults, the property-name patterns,
 * default titles and the delivery-status values. Each test writes the expected values as a literal
 * table and checks the free functions against it. Where an encoder from NewEncoder offers the same
 * rule, the test checks it too, so both stay in step. No test shares state with another. The
 * delivery tests build their times field by field, or through mktime, so the expected text does
 * not depend on the machine's clock or time zone.
 */
#include "device/vocabulary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "device/encoder.h"

namespace device {
namespace {

using ::testing::ElementsAre;

TEST(VocabularyTest, ModuleChannelsMapHoldsExactlyTheNamedModuleTypes) {
  // Fourteen names with their channel counts. The size check below makes the table exhaustive, so
  // an added or removed map entry fails the test.
  const std::vector<std::pair<std::string, int>> expected = {
      {"CH8_DI_M12", 8},    {"CH8_DO_M12", 8},    {"CH8_DUP_M12", 8},   {"CH8_DI_M8", 8},
      {"CH8_DO_M8", 8},     {"CH8_DUP_M8", 8},    {"CH3_AI_INPUT", 3},  {"CH3_AV_INPUT", 3},
      {"CH4_AI_INPUT", 4},  {"CH4_AV_INPUT", 4},  {"CH3_AI_OUTPUT", 3}, {"CH3_AV_OUTPUT", 3},
      {"CH4_AI_OUTPUT", 4}, {"CH4_AV_OUTPUT", 4},
  };
  EXPECT_EQ(ModuleChannelsMap.size(), expected.size());
  for (const auto& [name, channels] : expected) {
    // `at` throws for a missing name, and that fails the test. ModuleChannels must give the same
    // count as the map.
    EXPECT_EQ(ModuleChannelsMap.at(name), channels) << name;
    EXPECT_EQ(ModuleChannels(name), channels) << name;
  }
  // Unknown names give 0 rather than failing. The lookup is exact: a lower-case spelling, a
  // trailing space or a module number written as text all miss.
  for (std::string_view unknown : {"UNKNOWN_TESSIL", "15", "", "ch8_di_m12", "CH8_DI_M12 "}) {
    EXPECT_EQ(ModuleChannels(unknown), 0) << unknown;
  }
}

// Each row gives the module kind, the read-only flag and the digital channel type for one number.
// Numbers 1–6 are digital and 7–14 analog. Numbers 0, 15 and -1 are invalid. Only 1, 4 and 7–10
// are read-only. Every non-digital number, invalid ones included, maps to INPUT.
TEST(VocabularyTest, ModuleTypeRules) {
  struct Case {
    int32_t type;
    ModuleKind kind;
    bool read_only;
    tessilv2::DigitalChannelType digital;
  };
  const Case cases[] = {
      {0, ModuleKind::kInvalid, false, tessilv2::INPUT},
      {1, ModuleKind::kDigital, true, tessilv2::INPUT},
      {2, ModuleKind::kDigital, false, tessilv2::OUTPUT},
      {3, ModuleKind::kDigital, false, tessilv2::UNIVERSAL},
      {4, ModuleKind::kDigital, true, tessilv2::INPUT},
      {5, ModuleKind::kDigital, false, tessilv2::OUTPUT},
      {6, ModuleKind::kDigital, false, tessilv2::UNIVERSAL},
      {7, ModuleKind::kAnalog, true, tessilv2::INPUT},
      {8, ModuleKind::kAnalog, true, tessilv2::INPUT},
      {9, ModuleKind::kAnalog, true, tessilv2::INPUT},
      {10, ModuleKind::kAnalog, true, tessilv2::INPUT},
      {11, ModuleKind::kAnalog, false, tessilv2::INPUT},
      {12, ModuleKind::kAnalog, false, tessilv2::INPUT},
      {13, ModuleKind::kAnalog, false, tessilv2::INPUT},
      {14, ModuleKind::kAnalog, false, tessilv2::INPUT},
      {15, ModuleKind::kInvalid, false, tessilv2::INPUT},
      {-1, ModuleKind::kInvalid, false, tessilv2::INPUT},
  };
  // The encoder's methods must agree with the free functions on every row.
  auto enc = NewEncoder();
  for (const auto& c : cases) {
    EXPECT_EQ(ModuleKindOf(c.type), c.kind) << c.type;
    EXPECT_EQ(IsModuleReadOnly(c.type), c.read_only) << c.type;
    EXPECT_EQ(enc->IsModuleReadOnly(c.type), c.read_only) << c.type;
    EXPECT_EQ(AssignDigitalChannelType(c.type), c.digital) << c.type;
    EXPECT_EQ(enc->AssignDigitalChannelType(c.type), c.digital) << c.type;
  }
}

// The loop probes channel numbers -1 through 11, one past each end of the accepted range. So the
// rows also prove that -1 and 11 are rejected for every module type.
TEST(VocabularyTest, ValidateModuleTypesAcceptsExactlyTheTable) {
  // Accepted channel type numbers (of -1..11) per module type.
  const std::map<int32_t, std::vector<int32_t>> accepted = {
      {0, {}},
      {1, {0}},
      {2, {1}},
      {3, {0, 1, 2, 3}},
      {4, {0}},
      {5, {1}},
      {6, {0, 1, 2, 3}},
      {7, {0, 1, 2, 3, 4, 5, 10}},
      {8, {0, 6, 7, 8, 9, 10}},
      {9, {0, 1, 2, 3, 4, 5, 10}},
      {10, {0, 6, 7, 8, 9, 10}},
      {11, {0, 1, 2, 3, 4, 5, 10}},
      {12, {0, 6, 7, 8, 9, 10}},
      {13, {0, 1, 2, 3, 4, 5, 10}},
      {14, {0, 6, 7, 8, 9, 10}},
      {15, {}},
  };
  // Example: for module 8 the loop collects 0, 6, 7, 8, 9 and 10. That must equal the row exactly,
  // in ascending order.
  for (const auto& [module, channels] : accepted) {
    std::vector<int32_t> got;
    for (int32_t channel = -1; channel <= 11; ++channel) {
      if (validateModuleTypes(module, channel)) got.push_back(channel);
    }
    EXPECT_EQ(got, channels) << "module type " << module;
  }
}

// The Name functions fall back to the decimal text of a number outside their enum, such as 15 →
// "15" and -1 → "-1". The Number functions return 0 for any unknown name, including "15".
TEST(VocabularyTest, EnumNamesAndNumbers) {
  EXPECT_EQ(ModuleTypeName(7), "CH3_AI_INPUT");
  EXPECT_EQ(ModuleTypeName(0), "UNKNOWN_TESSIL");
  EXPECT_EQ(ModuleTypeName(15), "15");
  EXPECT_EQ(ModuleTypeNumber("CH4_AV_OUTPUT"), 14);
  EXPECT_EQ(ModuleTypeNumber("15"), 0);
  EXPECT_EQ(DigitalChannelTypeName(3), "UNIVERSAL");
  EXPECT_EQ(DigitalChannelTypeName(2), "2");
  EXPECT_EQ(DigitalChannelTypeNumber("OUTPUT"), 1);
  EXPECT_EQ(AnalogChannelTypeName(2), "AN_4_20mA");
  EXPECT_EQ(AnalogChannelTypeNumber("AN_4_20mA"), 2);
  // Exact and case-sensitive.
  EXPECT_EQ(AnalogChannelTypeNumber("AN_4_20MA"), 0);
  EXPECT_EQ(AnalogChannelTypeNumber("aN_4_20mA"), 0);
  EXPECT_EQ(AnalogChannelTypeNumber("AN_4_20ma"), 0);
  // The Find forms tell an unknown name from the name of value 0.
  EXPECT_EQ(FindAnalogChannelType("UNKNOWN_CHANNELTYPE"), 0);
  EXPECT_EQ(FindAnalogChannelType("AN_4_20MA"), std::nullopt);
  EXPECT_EQ(FindDigitalChannelType("INPUT"), 0);
  EXPECT_EQ(FindDigitalChannelType(""), std::nullopt);
  EXPECT_EQ(FindDigitalChannelType("input"), std::nullopt);

  // Only 0–3 have status names. 7 and -1 come back as their decimal text.
  EXPECT_EQ(ChannelStatusName(0), "NORMAL");
  EXPECT_EQ(ChannelStatusName(1), "SHORT");
  EXPECT_EQ(ChannelStatusName(2), "OVERLOAD");
  EXPECT_EQ(ChannelStatusName(3), "DAMAGED");
  EXPECT_EQ(ChannelStatusName(7), "7");
  EXPECT_EQ(ChannelStatusName(-1), "-1");
}

// Each catalogue error's Message() must be exactly its listed text. CreateConfigDelivery copies
// that text into its "reason" field.
TEST(VocabularyTest, ErrorCatalogueTexts) {
  const std::vector<std::pair<agentkit::Error, std::string>> catalogue = {
      {ErrEmptySyncResponse, "empty sync response"},
      {ErrIdNotFound, "identifiers not found"},
      {ErrModulesNotFound, "module types not found"},
      {ErrFirmwareNotFound, "firmware not found"},
      {ErrIntervalNotFound, "sending interval not found"},
      {ErrAutoDeliveryNotFound, "auto.delivery not found"},
      {ErrInputNotFound, "action input not found"},
      {ErrInvalidModuleType, "invalid module type"},
      {ErrLogicNotSupported, "logic not supported"},
      {ErrLogicInvalidValues, "invalid logic values"},
      {ErrDeleteProperty, "property deletion is not allowed for Tessil Mobile devices"},
  };
  for (const auto& [err, text] : catalogue) EXPECT_EQ(err.Message(), text);
  // Distinct from the framework's entry of the same name.
  EXPECT_FALSE(ErrIdNotFound == agentkit::ErrIdNotFound);
}

// These values are compared exactly, so changing a default means changing this test.
TEST(VocabularyTest, Defaults) {
  EXPECT_EQ(DefaultDescription, "VIMO Tessil Mobile");
  EXPECT_EQ(DefaultFirmwareVersion, "undefined");
  EXPECT_EQ(DefaultIntervalValue, 1000);
  EXPECT_TRUE(DefaultAutoDelivery);
  EXPECT_EQ(DefaultAnalogValue, 0.0);
  EXPECT_EQ(DefaultFotaValue, 1);
  EXPECT_THAT(DefaultLogicVersion, ElementsAre(0, 0, 0, 0));
}

// Each name is checked three ways: a full match, a partial match and IsActiveProperty. The partial
// match agreeing with the full match shows the pattern is anchored at both ends. With RE2, `$`
// matches only at the true end of the text, so the names with a trailing "\n" must fail too.
TEST(VocabularyTest, ActivePropertyPatternAndFastTestAgree) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"CSQ", true},
      {"module_0.channel_0", true},
      {"module_12.channel_345", true},
      {"channel_status", false},
      {"configured_logic", false},
      {"csq", false},
      {"CSQ ", false},
      {"CSQ\n", false},
      {"xCSQ", false},
      {"module_.channel_1", false},
      {"module_1.channel_", false},
      {"module_1_channel_1", false},
      {"module_1.channel_1\n", false},
      {"module_1.channel_1x", false},
      {"module_a.channel_1", false},
      {"", false},
  };
  for (const auto& [name, active] : names) {
    EXPECT_EQ(RE2::FullMatch(name, regActiveProperty), active) << name;
    EXPECT_EQ(RE2::PartialMatch(name, regActiveProperty), active) << name;
    EXPECT_EQ(IsActiveProperty(name), active) << name;
  }
}

TEST(VocabularyTest, PatternsMatchAsWritten) {
  // The four pattern texts are pinned character for character. The other patterns are checked only
  // for compiling.
  EXPECT_EQ(regActiveProperty.pattern(), R"(^(CSQ|module_\d+\.channel_\d+)$)");
  EXPECT_EQ(regComparisons.pattern(), R"(-\((=|==|!=|<>|>\d+|<\d+)\)-)");
  EXPECT_EQ(regItems.pattern(), R"((-\(|\)-))");
  EXPECT_EQ(regAnalogAction.pattern(), R"(\d+$)");
  // `ok()` is false when RE2 could not compile the pattern, so a typo in any pattern fails here.
  for (const RE2* re : {&regActiveProperty, &regDelPrefix, &regDelUnderscores, &regFindIndex,
                        &regComparisons, &regItems, &regChannels, &regAnalogAction}) {
    EXPECT_TRUE(re->ok()) << re->pattern();
  }
  // regFindIndex yields each run of digits separately. The "x" in "3x45" splits that run, giving
  // three matches. A name with no digits gives none.
  EXPECT_THAT(FindAllMatches(regFindIndex, "module_12.channel_3x45"), ElementsAre("12", "3", "45"));
  EXPECT_TRUE(FindAllMatches(regFindIndex, "CSQ").empty());
}

TEST(VocabularyTest, DefaultTitles) {
  // The identifier is put in parentheses unchanged, even when it is empty.
  EXPECT_EQ(CreateDefaultThingTitle("A1"), "Vimo: Dozazavuduva (A1)");
  EXPECT_EQ(CreateDefaultThingTitle(""), "Vimo: Dozazavuduva ()");

  struct Case {
    std::string name, type, title;
  };
  // Titles follow "MOD <module> - <type> - CH <channel>". For "CH4_AV_OUTPUT" the leading "CH4_"
  // is dropped and the remaining underscore becomes a space, giving "AV OUTPUT". A name without
  // both indices gets "?" in each slot.
  const Case cases[] = {
      {"module_2.channel_5", "CH4_AV_OUTPUT", "MOD 2 - AV OUTPUT - CH 5"},
      {"module_0.channel_3", "CH8_DI_M12", "MOD 0 - DI M12 - CH 3"},
      {"module_1.channel_2", "CH3_AI_INPUT", "MOD 1 - AI INPUT - CH 2"},
      {"CSQ", "CH8_DI_M12", "MOD ? - DI M12 - CH ?"},
      {"module_4", "CH8_DO_M8", "MOD ? - DO M8 - CH ?"},
      // No "CH<n>_" prefix: the middle part is empty.
      {"module_1.channel_2", "Gateway", "MOD 1 -  - CH 2"},
      {"module_1.channel_2", "XCH8_DI", "MOD 1 -  - CH 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateDefaultPropertyTitle(c.name, c.type), c.title) << c.name << " " << c.type;
  }
}

TEST(VocabularyTest, DeliveryDateFormat) {
  // `tm` fields are zero-based or offset: tm_mon 2 is March and tm_year 121 is 1900 + 121 = 2021.
  // The day is printed without padding, while hour and minute are padded to two digits ("09:07").
  std::tm t{};
  t.tm_mday = 5;
  t.tm_mon = 2;
  t.tm_year = 121;
  t.tm_hour = 9;
  t.tm_min = 7;
  EXPECT_EQ(FormatDeliveryDate(t), "5 Mar 2021 09:07");
  t.tm_mday = 31;
  t.tm_mon = 11;
  t.tm_year = 99;
  t.tm_hour = 23;
  t.tm_min = 59;
  EXPECT_EQ(FormatDeliveryDate(t), "31 Dec 1999 23:59");
}

TEST(VocabularyTest, ConfigDeliveryValue) {
  // 5 Mar 2021 09:07 local time, whatever the machine's time zone.
  std::tm local{};
  local.tm_mday = 5;
  local.tm_mon = 2;
  local.tm_year = 121;
  local.tm_hour = 9;
  local.tm_min = 7;
  // -1 lets mktime work out daylight saving for the date itself. The round trip back to local time
  // then gives 09:07 again.
  local.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));

  // An empty agentkit::Error counts as success. The value then has only "date" and "status", with
  // no "reason" key.
  auto ok = CreateConfigDelivery(agentkit::Error(), when).struct_value().fields();
  EXPECT_EQ(ok.at("date").string_value(), "5 Mar 2021 09:07");
  EXPECT_EQ(ok.at("status").string_value(), "SUCCESS");
  EXPECT_EQ(ok.count("reason"), 0u);
  EXPECT_EQ(ok.size(), 2u);

  // A failure adds a third field, "reason", holding the error's message.
  auto failed = CreateConfigDelivery(ErrInvalidModuleType, when).struct_value().fields();
  EXPECT_EQ(failed.at("status").string_value(), "FAILURE");
  EXPECT_EQ(failed.at("reason").string_value(), "invalid module type");
  EXPECT_EQ(failed.size(), 3u);

  // The default form reads the current time.
  EXPECT_FALSE(CreateConfigDelivery(agentkit::Error())
                   .struct_value()
                   .fields()
                   .at("date")
                   .string_value()
                   .empty());
}

// Both static defaults are structs with exactly one string field. The size assertions stop the
// test before `at` is reached on an unexpected shape.
TEST(VocabularyTest, StaticPropertyDefaults) {
  auto status = CreateDefaultChannelStatus();
  ASSERT_EQ(status.struct_value().fields().size(), 1u);
  EXPECT_EQ(status.struct_value().fields().at("status").string_value(), "UNKNOWN");
  auto logic = CreateDefaultConfiguredLogic();
  ASSERT_EQ(logic.struct_value().fields().size(), 1u);
  EXPECT_EQ(logic.struct_value().fields().at("no_logic").string_value(), "no logic configured yet");
}

}  // namespace
}  // namespace device
