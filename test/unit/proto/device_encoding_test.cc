// Byte-exact encoding of the device schema ("tessilv2.proto"): devices in the
// field decode exactly these bytes.

#include <gtest/gtest.h>

#include "agentkit/value/enum_text.h"
#include "agentkit/value/proto_decode.h"
#include "tessilv2.pb.h"
#include "unit/proto/bytes.h"

namespace {

using agentkit::DecodeProto;
using agentkit::EnumNumber;
using agentkit::EnumText;
using prototest::B;
using prototest::Hex;

// Each case serializes one message and compares the bytes with the wire form the devices decode.
// Scalars at their default are left off the wire, so an untouched message such as fota0 serializes
// to nothing.
TEST(DeviceEncodingTest, Examples) {
  tessilv2::Fota fota0;

  tessilv2::Fota fota1;
  fota1.set_value(1);

  tessilv2::Fota fota_neg;
  // value is a plain int32, so -1 is sign-extended to 64 bits and needs a ten-byte varint after
  // the tag.
  fota_neg.set_value(-1);

  tessilv2::ModuleConfiguration::AnalogModuleConfiguration zigzag;
  // values is a packed sint32 field: zigzag maps -1 to 1 and 1 to 2, so the packed payload is two
  // bytes long.
  zigzag.add_values(-1);
  zigzag.add_values(1);

  tessilv2::ModuleConfiguration::AnalogModuleConfiguration zigzag_more;
  // Zigzag turns 2147483647 into 4294967294 and the minimum into 4294967295, each a five-byte
  // varint, so the packed length is 1+1+1+1+5+5 = 14.
  for (int v : {0, -1, 1, -2, 2147483647, -2147483647 - 1}) zigzag_more.add_min_value(v);

  tessilv2::Write::AnalogModuleWrite write_neg;
  // Write values are plain int32, unlike the configuration's, so a single -1 already fills ten
  // bytes inside the packed field.
  write_neg.add_values(-1);

  tessilv2::Registration reg;
  reg.add_module_types(tessilv2::CH8_DI_M12);
  reg.add_module_types(tessilv2::CH3_AI_INPUT);

  tessilv2::ModuleConfiguration digital_cfg;
  digital_cfg.set_type(tessilv2::CH8_DO_M12);
  // mutable_digital sets the oneof member even though it stays empty; a set member is written as a
  // zero-length field, after type because its field number is higher.
  digital_cfg.mutable_digital();

  tessilv2::ModuleConfiguration analog_cfg;
  // type stays 0 and is omitted, which leaves only the empty analog member.
  analog_cfg.mutable_analog();

  tessilv2::State::ModuleState digital_state;
  digital_state.mutable_digital();

  tessilv2::State::ModuleState analog_state;
  analog_state.mutable_analog();

  tessilv2::Write::ModuleWrite analog_write;
  analog_write.mutable_analog();

  tessilv2::Write::ModuleWrite digital_write;
  digital_write.mutable_digital();

  tessilv2::Configuration empty_lists;  // empty repeated fields are not written
  // The module holds only an empty analog member, so the bytes are just the module's length and
  // that zero-length member.
  empty_lists.add_modules()->mutable_analog();

  tessilv2::State state;
  // CSQ is a plain int32 too, hence the ten-byte tail in the expected bytes.
  state.set_csq(-3);
  auto* ms = state.add_module_state();
  // Status values go into one packed field, in the order they were added.
  ms->add_status(tessilv2::State::SHORT);
  ms->add_status(tessilv2::State::NORMAL);
  ms->mutable_digital()->set_values("\x05");

  // msg is a reference, so every message built above must outlive this table.
  const struct {
    const char* name;
    const google::protobuf::MessageLite& msg;
    std::string want;
  } cases[] = {
      {"Fota 0", fota0, ""},
      {"Fota 1", fota1, B({0x08, 0x01})},
      {"Fota -1 (plain int32: ten bytes)", fota_neg,
       B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"analog config values [-1, 1] packed zigzag", zigzag, B({0x0A, 0x02, 0x01, 0x02})},
      {"zigzag extremes", zigzag_more,
       B({0x12, 0x0E, 0x00, 0x01, 0x02, 0x03, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF,
          0x0F})},
      {"analog write [-1] packed, sign-extended", write_neg,
       B({0x0A, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"registration module types packed", reg, B({0x22, 0x02, 0x01, 0x07})},
      {"empty digital member after type", digital_cfg, B({0x08, 0x02, 0x12, 0x00})},
      {"type 0 and empty analog member", analog_cfg, B({0x1A, 0x00})},
      {"state: digital is field 3", digital_state, B({0x1A, 0x00})},
      {"state: analog is field 2", analog_state, B({0x12, 0x00})},
      {"write: analog is field 1", analog_write, B({0x0A, 0x00})},
      {"write: digital is field 2", digital_write, B({0x12, 0x00})},
      {"empty repeated fields", empty_lists, B({0x0A, 0x02, 0x1A, 0x00})},
      {"state with status, digital values and negative CSQ", state,
       B({0x0A, 0x09, 0x0A, 0x02, 0x01, 0x00, 0x1A, 0x03, 0x0A, 0x01, 0x05,
          0x10, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    // Both sides are turned into hex so that a mismatch prints readable bytes.
    EXPECT_EQ(Hex(c.msg.SerializeAsString()), Hex(c.want)) << c.name;
  }
}

TEST(DeviceEncodingTest, PackedAndUnpackedFormsDecodeAlike) {
  const struct {
    const char* name;
    std::string bytes;
  } forms[] = {
      {"packed", B({0x22, 0x02, 0x01, 0x07})},
      {"unpacked", B({0x20, 0x01, 0x20, 0x07})},
      {"mixed, merged in order", B({0x20, 0x01, 0x22, 0x01, 0x07})},
  };
  // A parser must accept a packable repeated field packed, one element per tag, or both mixed,
  // appending in wire order; all three forms must give the same two values.
  for (const auto& f : forms) {
    tessilv2::Registration reg;
    // DecodeProto yields a value that tests false on success and true on malformed input, as the
    // malformed-bytes test shows.
    ASSERT_FALSE(DecodeProto(f.bytes, &reg)) << f.name;
    ASSERT_EQ(reg.module_types_size(), 2) << f.name;
    EXPECT_EQ(reg.module_types(0), tessilv2::CH8_DI_M12) << f.name;
    EXPECT_EQ(reg.module_types(1), tessilv2::CH3_AI_INPUT) << f.name;
  }

  // sint32 unpacked (zigzag 3 → -2) and int32 unpacked with ten bytes.
  tessilv2::ModuleConfiguration::AnalogModuleConfiguration cfg;
  // values is sint32 sent unpacked: zigzag 3 decodes to -2 and 2 to 1.
  ASSERT_FALSE(DecodeProto(B({0x08, 0x03, 0x08, 0x02}), &cfg));
  ASSERT_EQ(cfg.values_size(), 2);
  EXPECT_EQ(cfg.values(0), -2);
  EXPECT_EQ(cfg.values(1), 1);

  tessilv2::State::AnalogModuleState st;
  // Plain int32 elements, each under its own tag: -1 as a ten-byte varint, then 5.
  ASSERT_FALSE(DecodeProto(
      B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x08, 0x05}), &st));
  ASSERT_EQ(st.values_size(), 2);
  EXPECT_EQ(st.values(0), -1);
  EXPECT_EQ(st.values(1), 5);
}

TEST(DeviceEncodingTest, RegistrationDecodes) {
  // identifiers ["a", "b"], fw "1.2", type "TM", module types [2, 9].
  tessilv2::Registration reg;
  // Strings are length-delimited, the repeated identifiers arrive as two separate fields, and the
  // module types arrive packed.
  ASSERT_FALSE(DecodeProto(B({0x0A, 0x01, 'a', 0x0A, 0x01, 'b', 0x12, 0x03, '1', '.', '2', 0x1A,
                              0x02, 'T', 'M', 0x22, 0x02, 0x02, 0x09}),
                           &reg));
  ASSERT_EQ(reg.identifiers_size(), 2);
  EXPECT_EQ(reg.identifiers(0), "a");
  EXPECT_EQ(reg.identifiers(1), "b");
  EXPECT_EQ(reg.fw_version(), "1.2");
  EXPECT_EQ(reg.device_type(), "TM");
  ASSERT_EQ(reg.module_types_size(), 2);
  EXPECT_EQ(reg.module_types(1), tessilv2::CH4_AI_INPUT);
}

// Enumerations are open: a number with no name survives parsing and re-serialization, and EnumText
// falls back to the decimal number.
TEST(DeviceEncodingTest, OpenEnumerations) {
  tessilv2::ModuleConfiguration::DigitalModuleConfiguration cfg;
  ASSERT_FALSE(DecodeProto(B({0x12, 0x03, 0x00, 0x02, 0x03}), &cfg));
  ASSERT_EQ(cfg.type_size(), 3);
  EXPECT_EQ(static_cast<int>(cfg.type(1)), 2);  // no name, retained
  EXPECT_EQ(EnumText(cfg.type(0)), "INPUT");
  EXPECT_EQ(EnumText(cfg.type(1)), "2");
  EXPECT_EQ(EnumText(cfg.type(2)), "UNIVERSAL");
  // The unnamed value is written back in place, so the packed bytes come back unchanged.
  EXPECT_EQ(cfg.SerializeAsString(), B({0x12, 0x03, 0x00, 0x02, 0x03}));

  tessilv2::Registration reg;
  ASSERT_FALSE(DecodeProto(B({0x22, 0x01, 0x63}), &reg));
  EXPECT_EQ(EnumText(reg.module_types(0)), "99");

  // EnumNumber matches names exactly, case included, and returns 0 when no name matches.
  EXPECT_EQ(EnumNumber<tessilv2::AnalogChannelType>("AN_4_20mA"), tessilv2::AN_4_20mA);
  EXPECT_EQ(EnumNumber<tessilv2::AnalogChannelType>("AN_4_20MA"), 0);
  EXPECT_EQ(EnumNumber<tessilv2::AnalogChannelType>("an_4_20mA"), 0);
  EXPECT_EQ(EnumText(tessilv2::State::DAMAGED), "DAMAGED");
}

// Fields 2 and 3 are unknown to Fota; after DecodeProto they are skipped and never written back.
TEST(DeviceEncodingTest, UnknownFieldsAreDropped) {
  tessilv2::Fota fota;
  ASSERT_FALSE(DecodeProto(B({0x08, 0x01, 0x12, 0x01, 'x', 0x18, 0x07}), &fota));
  EXPECT_EQ(fota.value(), 1);
  EXPECT_EQ(fota.SerializeAsString(), B({0x08, 0x01}));
}

TEST(DeviceEncodingTest, MalformedBytesFailToDecode) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated module state", B({0x0A, 0x04, 0x1A, 0x00})},
      {"truncated packed status", B({0x0A, 0x03, 0x0A, 0x05, 0x01})},
      {"CSQ as length-delimited", B({0x12, 0x01, 0x00})},
      {"module_state as varint", B({0x08, 0x01})},
      {"digital values as varint", B({0x0A, 0x04, 0x1A, 0x02, 0x08, 0x01})},
      {"field number 0", B({0x00, 0x01})},
      {"field number 0 inside a module", B({0x0A, 0x02, 0x00, 0x01})},
      {"length past the end", B({0x0A, 0x7F})},
      {"varint longer than 64 bits",
       B({0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {"unexpected end-group", B({0x10, 0x01, 0x14})},
  };
  // Each case starts from a fresh State, must be reported as a failure, and must leave
  // module_state empty.
  for (const auto& c : cases) {
    tessilv2::State state;
    EXPECT_TRUE(DecodeProto(c.bytes, &state)) << c.name;
    EXPECT_EQ(state.module_state_size(), 0) << c.name;
  }
}

}  // namespace
