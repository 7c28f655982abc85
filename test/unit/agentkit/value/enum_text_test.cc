/*
 * Tests the two-way mapping between protobuf enum numbers and their value names. EnumText falls
 * back to the decimal number when the descriptor is null or has no value for that number.
 * EnumNumber returns 0 for any name that is not an exact, case-sensitive match. The typed
 * overloads take the descriptor from the enum type itself.
 */
#include "agentkit/value/enum_text.h"

#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "tessilv2.pb.h"

namespace agentkit {
namespace {

TEST(EnumTextTest, NamesOrDecimalNumbers) {
  struct Case {
    const google::protobuf::EnumDescriptor* descriptor;
    int number;
    const char* want;
  };
  const Case cases[] = {
      {api::ResponseStatus_descriptor(), 1, "SUCCESS"},
      {api::ResponseStatus_descriptor(), 9, "9"},
      {gateway::ComState::ComStatus_descriptor(), 2, "READY"},
      {gateway::ComState::ComStatus_descriptor(), 7, "7"},
      {tessilv2::DigitalChannelType_descriptor(), 2, "2"},
      {tessilv2::DigitalChannelType_descriptor(), 3, "UNIVERSAL"},
      {tessilv2::AnalogChannelType_descriptor(), 2, "AN_4_20mA"},
      {tessilv2::ModuleType_descriptor(), 14, "CH4_AV_OUTPUT"},
      {tessilv2::State::ChannelStatus_descriptor(), -1, "-1"},
      {nullptr, 5, "5"},
  };
  // DigitalChannelType has no name for 2 but does for 3, so a gap inside an enum prints as digits,
  // the same as an unknown high number or -1.
  for (const Case& c : cases) EXPECT_EQ(EnumText(c.descriptor, c.number), c.want);
}

TEST(EnumTextTest, NameLookupIsExactAndCaseSensitive) {
  struct Case {
    const google::protobuf::EnumDescriptor* descriptor;
    const char* name;
    int want;
  };
  const auto* analog = tessilv2::AnalogChannelType_descriptor();
  const Case cases[] = {
      {analog, "AN_4_20mA", 2},
      {analog, "AN_4_20MA", 0},
      {analog, "an_4_20mA", 0},
      {analog, "AN_0_10V", 6},
      {analog, "AN_0_10v", 0},
      {analog, " AN_0_10V", 0},
      {analog, "", 0},
      {tessilv2::ModuleType_descriptor(), "CH3_AI_INPUT", 7},
      {tessilv2::ModuleType_descriptor(), "7", 0},
      {nullptr, "SUCCESS", 0},
  };
  // 0 is also the not-found answer, so a miss looks the same as a real value numbered 0. A digit
  // string such as "7" is never read as a number.
  for (const Case& c : cases) EXPECT_EQ(EnumNumber(c.descriptor, c.name), c.want) << c.name;
}

TEST(EnumTextTest, TypedForms) {
  EXPECT_EQ(EnumText(api::FAILURE), "FAILURE");
  EXPECT_EQ(EnumText(static_cast<api::ResponseStatus>(9)), "9");
  EXPECT_EQ(EnumNumber<tessilv2::ModuleType>("CH8_DUP_M8"), tessilv2::CH8_DUP_M8);
  // A failed typed lookup gives 0 converted to the enum type, which matches UNKNOWN_TESSIL here.
  EXPECT_EQ(EnumNumber<tessilv2::ModuleType>("ch8_dup_m8"), tessilv2::UNKNOWN_TESSIL);
}

}  // namespace
}  // namespace agentkit
