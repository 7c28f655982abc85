// Configuration, write and firmware-update encoding.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device/encoder.h"
#include "device/vocabulary.h"
#include "unit/device/encoding_fixtures.h"

namespace device {
namespace {

using namespace device::testing;  // NOLINT
using ::testing::ElementsAre;

// Wraps an interval value in a configuration Struct under the "interval" key, the only
// configuration field these tests pass to MarshalConfiguration.
google::protobuf::Struct Config(google::protobuf::Value interval) {
  google::protobuf::Struct config;
  (*config.mutable_fields())["interval"] = std::move(interval);
  return config;
}

// Parses encoder output back into the generated message so tests can check fields instead of raw
// bytes. A parse failure is recorded, but whatever was parsed is still returned.
tessilv2::Configuration DecodeConfiguration(const std::string& bytes) {
  tessilv2::Configuration message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  return message;
}

class ConfigurationTest : public ::testing::Test {
 protected:
  // Encodes the current properties with an interval of 1000 and expects success. On failure it
  // returns an empty string, so the comparison that follows fails with readable output.
  std::string Encode(const ModuleList& modules) {
    auto bytes = enc_->MarshalConfiguration(Config(Num(1000)), modules, properties_);
    EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
    return bytes.ok() ? *bytes : std::string();
  }
  // The counterpart of Encode for inputs that must be rejected. It returns the error message for
  // comparison, or an empty string if encoding succeeded when it should not have.
  std::string Fails(const ModuleList& modules) {
    auto bytes = enc_->MarshalConfiguration(Config(Num(1000)), modules, properties_);
    EXPECT_FALSE(bytes.ok());
    return bytes.ok() ? std::string() : bytes.error().Message();
  }

  // Each TEST_F builds its own fixture, so every test starts with a new encoder and an empty
  // property map.
  EncoderPtr enc_ = NewEncoder();
  PropertyMap properties_;
};

TEST_F(ConfigurationTest, DigitalOutputModuleExactBytes) {
  // Channels 0 and 7 on and the rest off give the flags 1,0,0,0,0,0,0,1. These pack to 0x81, with
  // channel 0 in the highest bit.
  AddModule(properties_, 0, "CH8_DO_M12", "OUTPUT", Bool(false));
  *properties_["module_0.channel_0"]->mutable_value() = Bool(true);
  *properties_["module_0.channel_7"]->mutable_value() = Bool(true);
  // Module type 2, digital { values 0x81, type OUTPUT x8 }, interval 1000.
  EXPECT_EQ(Hex(Encode(Modules({"CH8_DO_M12"}))),
            "0a11"
            "0802"
            "120d"
            "0a0181"
            "12080101010101010101"
            "10e807");
}

TEST_F(ConfigurationTest, AnalogOutputModuleExactBytes) {
  // Analog values are truncated toward zero, so 12.9 becomes 12. Values and bounds go out
  // zigzag-encoded, so -3 becomes 5 and 10 becomes 20 (0x14). The deadband 2.7 truncates to 2.
  AddModule(properties_, 0, "CH3_AV_OUTPUT", "ANCHOFF", Num(0));
  *properties_["module_0.channel_0"]->mutable_value() = Num(-1);
  *properties_["module_0.channel_1"]->mutable_value() = Num(1);
  auto& ch2 = *properties_["module_0.channel_2"];
  *ch2.mutable_value() = Num(12.9);
  // Only channel 2 gets AN_0_10V (type 6). The others keep the module's ANCHOFF type (10) and send
  // a zero range and a zero deadband.
  SetAttribute(properties_, "module_0.channel_2", "channelType", Text("AN_0_10V"));
  SetAttribute(properties_, "module_0.channel_2", "deadband", Num(2.7));
  *ch2.mutable_minimum() = Num(-3);
  *ch2.mutable_maximum() = Num(10);
  // values [-1, 1, 12] zigzag 01 02 18, min [0, 0, -3] zigzag 00 00 05,
  // max [0, 0, 10] 00 00 14, type [10, 10, 6], deadband [0, 0, 2].
  EXPECT_EQ(Hex(Encode(Modules({"CH3_AV_OUTPUT"}))),
            "0a1d"
            "080c"
            "1a19"
            "0a03010218"
            "1203000005"
            "1a03000014"
            "22030a0a06"
            "2a03000002"
            "10e807");
}

TEST_F(ConfigurationTest, IntervalIsTruncatedOrZero) {
  AddModule(properties_, 0, "CH8_DI_M12", "INPUT", Bool(false));
  // Intervals are truncated toward zero and clamped to the int32 range. A text or boolean interval
  // encodes as 0.
  const std::vector<std::pair<google::protobuf::Value, int32_t>> cases = {
      {Num(1000), 1000},
      {Num(2.9), 2},
      {Num(-2.9), -2},
      {Text("1000"), 0},
      {Bool(true), 0},
      {Num(1e12), std::numeric_limits<int32_t>::max()},
      {Num(-1e12), std::numeric_limits<int32_t>::min()},
  };
  for (const auto& [interval, expected] : cases) {
    auto bytes = enc_->MarshalConfiguration(Config(interval), Modules({"CH8_DI_M12"}), properties_);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(DecodeConfiguration(*bytes).interval(), expected) << interval.DebugString();
  }
  // An empty Struct has no interval key, and that also gives 0.
  auto absent = enc_->MarshalConfiguration({}, Modules({"CH8_DI_M12"}), properties_);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(DecodeConfiguration(*absent).interval(), 0);
}

TEST_F(ConfigurationTest, ChannelTypeRules) {
  // Every channel defaults to OUTPUT (1). Channel 3 is set to UNIVERSAL (3) and channel 4 to INPUT
  // (0), and a CH8_DUP_M8 module accepts both.
  AddModule(properties_, 0, "CH8_DUP_M8", "OUTPUT", Bool(false));
  SetAttribute(properties_, "module_0.channel_3", "channelType", Text("UNIVERSAL"));
  SetAttribute(properties_, "module_0.channel_4", "channelType", Text("INPUT"));
  auto config = DecodeConfiguration(Encode(Modules({"CH8_DUP_M8"})));
  ASSERT_EQ(config.modules_size(), 1);
  EXPECT_EQ(config.modules(0).type(), tessilv2::CH8_DUP_M8);
  EXPECT_THAT(config.modules(0).digital().type(), ElementsAre(1, 1, 1, 3, 0, 1, 1, 1));

  properties_.clear();
  // An input-only module refuses OUTPUT, and the error names channel 0, the first channel checked.
  AddModule(properties_, 0, "CH8_DI_M8", "OUTPUT", Bool(false));
  EXPECT_EQ(Fails(Modules({"CH8_DI_M8"})),
            "property module_0.channel_0: channel type OUTPUT is not valid for CH8_DI_M8 modules");
}

TEST_F(ConfigurationTest, AnalogRangesAndDeadBands) {
  AddModule(properties_, 0, "CH3_AI_INPUT", "ANCHOFF", Num(0));
  // Switched off: its range is not sent even though the property has one.
  *properties_["module_0.channel_0"]->mutable_minimum() = Num(4);
  *properties_["module_0.channel_0"]->mutable_maximum() = Num(20);
  // Equal bounds pass.
  SetAttribute(properties_, "module_0.channel_1", "channelType", Text("AN_4_20mA"));
  *properties_["module_0.channel_1"]->mutable_minimum() = Num(12);
  *properties_["module_0.channel_1"]->mutable_maximum() = Num(12);
  // Only a maximum.
  SetAttribute(properties_, "module_0.channel_2", "channelType", Text("AN_0_24mA"));
  *properties_["module_0.channel_2"]->mutable_maximum() = Num(24.9);
  SetAttribute(properties_, "module_0.channel_2", "deadband", Num(2.7));
  // The types encode as ANCHOFF 10, AN_4_20mA 2 and AN_0_24mA 4. Channel 2's lone maximum of 24.9
  // truncates to 24, with its missing minimum sent as 0. Its deadband of 2.7 becomes 2.
  auto config = DecodeConfiguration(Encode(Modules({"CH3_AI_INPUT"})));
  const auto& analog = config.modules(0).analog();
  EXPECT_THAT(analog.type(), ElementsAre(10, 2, 4));
  EXPECT_THAT(analog.min_value(), ElementsAre(0, 12, 0));
  EXPECT_THAT(analog.max_value(), ElementsAre(0, 12, 24));
  EXPECT_THAT(analog.deadband(), ElementsAre(0, 0, 2));
}

TEST_F(ConfigurationTest, ChannelErrors) {
  struct Case {
    std::string what;
    // Alters a freshly built CH3_AI_OUTPUT module before encoding.
    std::function<void(PropertyMap&)> change;
    std::string error;
  };
  const std::string ch0 = "module_0.channel_0";
  const std::string ch1 = "module_0.channel_1";
  // A non-text module attribute counts as an empty module name, and a non-text channel type as an
  // empty type. That is why those messages show a blank.
  const Case cases[] = {
      {"missing property", [&](PropertyMap& p) { p.erase(ch1); },
       "property module_0.channel_1 does not exist"},
      {"no module attribute", [&](PropertyMap& p) { EraseAttribute(p, ch0, "module"); },
       "property module_0.channel_0 does not have a module source"},
      {"no attributes at all", [&](PropertyMap& p) { p.at(ch0)->clear_attributes(); },
       "property module_0.channel_0 does not have a module source"},
      {"module of another type",
       [&](PropertyMap& p) { SetAttribute(p, ch0, "module", Text("CH8_DI_M12")); },
       "property module_0.channel_0 expected module source CH8_DI_M12, but got CH3_AI_OUTPUT"},
      {"module not a text", [&](PropertyMap& p) { SetAttribute(p, ch0, "module", Num(11)); },
       "property module_0.channel_0 expected module source , but got CH3_AI_OUTPUT"},
      {"no channel type", [&](PropertyMap& p) { EraseAttribute(p, ch0, "channelType"); },
       "property module_0.channel_0 does not have a channel type"},
      {"voltage type on a current module",
       [&](PropertyMap& p) { SetAttribute(p, ch0, "channelType", Text("AN_0_10V")); },
       "property module_0.channel_0: channel type AN_0_10V is not valid for CH3_AI_OUTPUT "
       "modules"},
      {"digital type on an analog module",
       [&](PropertyMap& p) { SetAttribute(p, ch0, "channelType", Text("OUTPUT")); },
       "property module_0.channel_0: channel type OUTPUT is not valid for CH3_AI_OUTPUT modules"},
      {"wrong case",
       [&](PropertyMap& p) { SetAttribute(p, ch0, "channelType", Text("AN_4_20MA")); },
       "property module_0.channel_0: channel type AN_4_20MA is not valid for CH3_AI_OUTPUT "
       "modules"},
      {"channel type not a text",
       [&](PropertyMap& p) { SetAttribute(p, ch0, "channelType", Num(0)); },
       "property module_0.channel_0: channel type  is not valid for CH3_AI_OUTPUT modules"},
      {"maximum below minimum",
       [&](PropertyMap& p) {
         // A valid current type is set so this case fails only on the reversed range.
         SetAttribute(p, ch0, "channelType", Text("AN_4_20mA"));
         *p.at(ch0)->mutable_minimum() = Num(20);
         *p.at(ch0)->mutable_maximum() = Num(4);
       },
       "property module_0.channel_0: the maximum value (4) must be higher than the minimum value "
       "(20)"},
      {"negative dead band", [&](PropertyMap& p) { SetAttribute(p, ch0, "deadband", Num(-0.5)); },
       "property module_0.channel_0: deadband value (-0.5) must be equal or higher than 0"},
      {"negative whole dead band",
       [&](PropertyMap& p) { SetAttribute(p, ch0, "deadband", Num(-2)); },
       "property module_0.channel_0: deadband value (-2) must be equal or higher than 0"},
      // Checks run in channel order: channel 1's fault is reported before channel 2's.
      {"first faulty channel wins",
       [&](PropertyMap& p) {
         SetAttribute(p, "module_0.channel_2", "channelType", Text("X"));
         SetAttribute(p, ch1, "module", Text("X"));
       },
       "property module_0.channel_1 expected module source X, but got CH3_AI_OUTPUT"},
  };
  for (const auto& c : cases) {
    properties_.clear();
    // The property map is rebuilt for every case, so one case's change cannot carry over into the
    // next.
    AddModule(properties_, 0, "CH3_AI_OUTPUT", "ANCHOFF", Num(0));
    c.change(properties_);
    EXPECT_EQ(Fails(Modules({"CH3_AI_OUTPUT"})), c.error) << c.what;
  }
}

TEST_F(ConfigurationTest, InvalidModuleTypes) {
  // A number where a module name belongs is rejected the same way as an unknown name.
  ModuleList not_text = {Num(1)};
  // A numeric string, the UNKNOWN_TESSIL entry and an empty name all fail with an error equal to
  // ErrInvalidModuleType.
  for (const ModuleList& modules :
       {Modules({"15"}), Modules({"UNKNOWN_TESSIL"}), Modules({""}), not_text}) {
    auto bytes = enc_->MarshalConfiguration(Config(Num(1000)), modules, properties_);
    ASSERT_FALSE(bytes.ok());
    EXPECT_TRUE(bytes.error() == ErrInvalidModuleType);
  }
  // An empty module list is a valid, empty configuration.
  EXPECT_EQ(Hex(Encode({})), "10e807");
}

TEST_F(ConfigurationTest, NumbersSaturateInsteadOfOverflowing) {
  // Values beyond int32 clamp to its limits, and NaN becomes 0. Deadbands above the uint32 range
  // clamp to 4294967295 instead of wrapping, so 2^32+5 does not become 5. A text deadband counts
  // as 0.
  AddModule(properties_, 0, "CH3_AV_OUTPUT", "AN_0_10V", Num(0));
  *properties_["module_0.channel_0"]->mutable_value() = Num(1e12);
  *properties_["module_0.channel_1"]->mutable_value() = Num(-1e12);
  *properties_["module_0.channel_2"]->mutable_value() = Num(std::nan(""));
  SetAttribute(properties_, "module_0.channel_0", "deadband", Num(1e10));
  SetAttribute(properties_, "module_0.channel_1", "deadband", Num(4294967296.0 + 5));
  SetAttribute(properties_, "module_0.channel_2", "deadband", Text("7"));
  auto analog = DecodeConfiguration(Encode(Modules({"CH3_AV_OUTPUT"}))).modules(0).analog();
  EXPECT_THAT(analog.values(), ElementsAre(std::numeric_limits<int32_t>::max(),
                                           std::numeric_limits<int32_t>::min(), 0));
  EXPECT_THAT(analog.deadband(), ElementsAre(std::numeric_limits<uint32_t>::max(),
                                             std::numeric_limits<uint32_t>::max(), 0));
}

// TruncateToInt32 drops the fraction toward zero and then clamps, so 2147483647.9 stays 2147483647
// instead of overflowing. NaN maps to 0, and +infinity maps to INT32_MAX.
TEST(NumberConversionTest, TruncationTable) {
  const std::vector<std::pair<double, int32_t>> to_int32 = {
      {0, 0},
      {2.9, 2},
      {-2.9, -2},
      {2147483647.9, 2147483647},
      {-2147483648.9, -2147483648},
      {1e300, 2147483647},
      {-1e300, -2147483648},
      {std::numeric_limits<double>::infinity(), 2147483647},
      {std::nan(""), 0},
  };
  for (const auto& [in, out] : to_int32) EXPECT_EQ(TruncateToInt32(in), out) << in;
  // 4294967295.5 truncates to the largest uint32 rather than rounding up past it.
  const std::vector<std::pair<double, uint32_t>> to_uint32 = {
      {0, 0}, {2.7, 2}, {4294967295.5, 4294967295u}, {1e300, 4294967295u}, {std::nan(""), 0},
  };
  for (const auto& [in, out] : to_uint32) EXPECT_EQ(TruncateToUint32(in), out) << in;
}

// MarshalFota takes no input, so its output is the same every time.
TEST(FotaTest, IsAlwaysValueOne) { EXPECT_EQ(Hex(NewEncoder()->MarshalFota()), "0801"); }

// ---------------------------------------------------------------------------
// Writes

class WriteTest : public ::testing::Test {
 protected:
  EncoderPtr enc_ = NewEncoder();
  PropertyMap properties_;
};

TEST_F(WriteTest, DigitalWriteExactBytes) {
  // A write sends one entry per module, in list order. Modules not being written get empty
  // entries, and only the target module's channels are packed: channel 3 of eight becomes 0x10.
  AddModule(properties_, 0, "CH8_DI_M12", "INPUT", Bool(false));
  AddModule(properties_, 1, "CH8_DO_M12", "OUTPUT", Bool(false));
  auto bytes = enc_->MarshalWrite(Modules({"CH8_DI_M12", "CH8_DO_M12"}), properties_,
                                  MakeWrite("module_1.channel_3", Bool(true)));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // writes = [empty, digital { values 0x10 }]
  EXPECT_EQ(Hex(*bytes),
            "0a00"
            "0a05"
            "1203"
            "0a0110");
}

TEST_F(WriteTest, DigitalWriteCarriesStoredValuesOfTheOtherChannels) {
  // The stored values of channels 0 and 7 would give 0x81. The write to channel 7 replaces its
  // stored value, and only a boolean true turns a channel on, so every case packs to 0x80.
  AddModule(properties_, 0, "CH8_DUP_M12", "UNIVERSAL", Bool(false));
  *properties_["module_0.channel_0"]->mutable_value() = Bool(true);
  *properties_["module_0.channel_7"]->mutable_value() = Bool(true);
  // The written channel is switched off; a number is not "true".
  for (const auto& value : {Bool(false), Num(1), Text("true")}) {
    auto bytes = enc_->MarshalWrite(Modules({"CH8_DUP_M12"}), properties_,
                                    MakeWrite("module_0.channel_7", value));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(Hex(*bytes),
              "0a05"
              "1203"
              "0a0180");
  }
}

TEST_F(WriteTest, AnalogWriteTruncatesAndCarriesStoredValues) {
  AddModule(properties_, 0, "CH3_AV_OUTPUT", "AN_0_10V", Num(0));
  *properties_["module_0.channel_0"]->mutable_value() = Num(100);
  *properties_["module_0.channel_2"]->mutable_value() = Num(7);
  // Unlike the zigzag values in the configuration, write values are plain int32 varints. So 100 is
  // 0x64, and 12.9 truncates to 12 (0x0c).
  auto bytes = enc_->MarshalWrite(Modules({"CH3_AV_OUTPUT"}), properties_,
                                  MakeWrite("module_0.channel_1", Num(12.9)));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // writes = [analog { values [100, 12, 7] }] (plain int32, packed)
  EXPECT_EQ(Hex(*bytes),
            "0a07"
            "0a05"
            "0a03640c07");

  // A negative value takes ten bytes.
  bytes = enc_->MarshalWrite(Modules({"CH3_AV_OUTPUT"}), properties_,
                             MakeWrite("module_0.channel_1", Num(-1)));
  ASSERT_TRUE(bytes.ok());
  // The packed payload grows from 3 to 12 bytes because -1 is sign-extended, and both enclosing
  // length prefixes change with it.
  EXPECT_EQ(Hex(*bytes),
            "0a10"
            "0a0e"
            "0a0c64ffffffffffffffffff0107");
}

TEST_F(WriteTest, OtherChannelsOfTheModuleAreValidatedTheWrittenOneIsNot) {
  // Only the written module's channels are checked, and the channel being written is exempt. So an
  // invalid type on channel 5 blocks a write to channel 3, but not a write to channel 5 itself.
  AddModule(properties_, 0, "CH8_DI_M12", "INPUT", Bool(false));
  AddModule(properties_, 1, "CH8_DO_M12", "OUTPUT", Bool(false));
  SetAttribute(properties_, "module_1.channel_5", "channelType", Text("INPUT"));
  auto bytes = enc_->MarshalWrite(Modules({"CH8_DI_M12", "CH8_DO_M12"}), properties_,
                                  MakeWrite("module_1.channel_3", Bool(true)));
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(),
            "property module_1.channel_5: channel type INPUT is not valid for CH8_DO_M12 modules");

  bytes = enc_->MarshalWrite(Modules({"CH8_DI_M12", "CH8_DO_M12"}), properties_,
                             MakeWrite("module_1.channel_5", Bool(true)));
  ASSERT_TRUE(bytes.ok());
  // Turning on channel 5 sets the sixth flag, which packs to 0x04.
  EXPECT_EQ(Hex(*bytes),
            "0a00"
            "0a05"
            "1203"
            "0a0104");

  // Other modules are not looked at: module 0 may be broken.
  properties_.erase("module_0.channel_0");
  EXPECT_TRUE(enc_->MarshalWrite(Modules({"CH8_DI_M12", "CH8_DO_M12"}), properties_,
                                 MakeWrite("module_1.channel_5", Bool(true)))
                  .ok());
}

TEST_F(WriteTest, NamesThatDoNotResolveToAModuleFail) {
  // Module 1 exists in the list, but its type "15" is unknown. Writing to it gives the plain
  // invalid-module-type message.
  AddModule(properties_, 0, "CH8_DO_M12", "OUTPUT", Bool(false));
  AddModule(properties_, 1, "15", "OUTPUT", Bool(false));
  const ModuleList modules = Modules({"CH8_DO_M12", "15"});
  struct Case {
    std::string name, error;
  };
  // A name must have the form module_N.channel_M. N is checked against the module count, and a
  // number too large for 64 bits gets its own out-of-range message instead of wrapping around.
  const Case cases[] = {
      {"CSQ", "property CSQ is not a module channel"},
      {"channel_status", "property channel_status is not a module channel"},
      {"", "property  is not a module channel"},
      {"module_2.channel_0",
       "property module_2.channel_0: module 2 does not exist, the device "
       "has 2 modules"},
      {"module_18446744073709551615.channel_0",
       "property module_18446744073709551615.channel_0: module 18446744073709551615 does not "
       "exist, the device has 2 modules"},
      {"module_99999999999999999999999.channel_0",
       "property module_99999999999999999999999.channel_0: module number "
       "99999999999999999999999 is out of range"},
      {"module_1.channel_0", "invalid module type"},
      // The number is kept as written in the channel names it looks up.
      {"module_00.channel_3", "property module_00.channel_0 does not exist"},
  };
  for (const auto& c : cases) {
    auto bytes = enc_->MarshalWrite(modules, properties_, MakeWrite(c.name, Bool(true)));
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().Message(), c.error);
  }
  // With no modules, every index is out of range, including 0.
  auto empty = enc_->MarshalWrite({}, properties_, MakeWrite("module_0.channel_0", Bool(true)));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(),
            "property module_0.channel_0: module 0 does not exist, the device has 0 modules");
}

// ---------------------------------------------------------------------------
// Channel numbering and the digital byte format

TEST(ChannelNumberTest, Table) {
  // Channel numbers run across modules in list order. The digital module has 8 channels and the
  // analog one has 4, so the third module starts at 12.
  const ModuleList modules = Modules({"CH8_DI_M12", "CH4_AI_INPUT", "CH8_DO_M12"});
  struct Case {
    int64_t position, channel, expected;
  };
  // A negative position or channel, a channel past the module's count, or a position past the end
  // of the list gives -1. Extreme int64 inputs also give -1.
  const Case cases[] = {
      {0, 0, 0},
      {0, 7, 7},
      {0, 8, -1},
      {1, 0, 8},
      {1, 3, 11},
      {1, 4, -1},
      {2, 0, 12},
      {2, 7, 19},
      {3, 0, -1},
      {-1, 0, -1},
      {0, -1, -1},
      {std::numeric_limits<int64_t>::max(), 0, -1},
      {2, std::numeric_limits<int64_t>::max(), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculateChannelNumber(modules, c.position, c.channel), c.expected)
        << c.position << "/" << c.channel;
  }
  ModuleList odd = {Num(1), Text("15"), Text("CH8_DO_M12")};
  EXPECT_EQ(calculateChannelNumber(odd, 2, 1), 1);  // unknown entries count 0 channels
  // Position 0 holds a number, which has no channels, so even its channel 0 gives -1.
  EXPECT_EQ(calculateChannelNumber(odd, 0, 0), -1);
}

TEST(DigitalByteTest, EncodeAndDecode) {
  // Flag i lands in bit 7-i, so setting the first and last flags gives 0x81. decodeBytes reverses
  // this, and the loop below checks that every byte value survives a round trip.
  const std::vector<uint8_t> flags = {1, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(encodeBytes(flags), 0x81);
  EXPECT_THAT(*decodeBytes("\x81"), ElementsAre(1, 0, 0, 0, 0, 0, 0, 1));
  EXPECT_THAT(*decodeBytes("\xA0"), ElementsAre(1, 0, 1, 0, 0, 0, 0, 0));
  // Only the first byte of the input is decoded, so the trailing 0xFF is ignored. Empty input
  // gives nullopt.
  EXPECT_THAT(*decodeBytes(std::string_view("\x01\xFF", 2)), ElementsAre(0, 0, 0, 0, 0, 0, 0, 1));
  EXPECT_EQ(decodeBytes(""), std::nullopt);
  for (int b = 0; b < 256; ++b) {
    std::string byte(1, static_cast<char>(b));
    auto decoded = decodeBytes(byte);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(encodeBytes(*decoded), b);
  }
  // Any non-zero flag is on; n flags fill bits n-1 .. 0.
  EXPECT_EQ(encodeBytes(std::vector<uint8_t>{0, 7, 0, 0, 0, 0, 0, 0}), 0x40);
  // The three flags 1,0,1 fill bits 2 down to 0, giving 0x05.
  EXPECT_EQ(encodeBytes(std::vector<uint8_t>{1, 0, 1}), 0x05);
  EXPECT_EQ(encodeBytes(std::vector<uint8_t>{}), 0x00);
  // Beyond eight flags, the first ones no longer fit in the byte.
  EXPECT_EQ(encodeBytes(std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1}), 0x01);
}

TEST(DigitalByteTest, ReverseByteLeavesInputAlone) {
  const std::vector<uint8_t> in = {1, 2, 3};
  // reverseByte returns a reversed copy, and its argument stays as it was.
  EXPECT_THAT(reverseByte(in), ElementsAre(3, 2, 1));
  EXPECT_THAT(in, ElementsAre(1, 2, 3));
  EXPECT_TRUE(reverseByte({}).empty());
}

}  // namespace
}  // namespace device
