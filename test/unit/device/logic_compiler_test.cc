// The logic image compiler: dispatch, image layout and every item error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/encoder.h"
#include "device/vocabulary.h"
#include "unit/device/encoding_fixtures.h"

namespace device {
namespace {

using namespace device::testing;  // NOLINT
using google::protobuf::Value;

// Digital input (channels 0-7), the output module (8-15), analog input (16-19).
const ModuleList kModules = Modules({"CH8_DI_M12", "CH8_DO_M12", "CH4_AI_INPUT"});

// Wraps the items as {"logic_list": [...]}, the shape that both logic_image and configured_logic
// read.
Value LogicList(std::initializer_list<Value> items) {
  return Object({{"logic_list", List(items)}});
}

// Each test gets a fresh encoder. Compile turns MarshalLogic's result into one string, so a single
// table can hold both byte outputs and error texts.
class LogicTest : public ::testing::Test {
 protected:
  // Hex of the encoded LogicImage, or "error: <text>".
  std::string Compile(std::string_view action, const Value* input,
                      const ModuleList& modules = kModules) {
    // `input` may be null. The pointer overload lets the error table pass nullptr, which several
    // cases rely on.
    auto bytes = enc_->MarshalLogic(modules, action, input);
    if (!bytes.ok()) return "error: " + bytes.error().Message();
    return Hex(*bytes);
  }
  std::string Compile(std::string_view action, const Value& input,
                      const ModuleList& modules = kModules) {
    return Compile(action, &input, modules);
  }
  // Compiles a logic_image from `items` against kModules.
  std::string Items(std::initializer_list<Value> items) {
    return Compile("logic_image", LogicList(items));
  }

  EncoderPtr enc_ = NewEncoder();
};

// Trace: 0a is the tag of field 1 as length-delimited bytes and 10 its length, 16 = a four-byte
// zero header plus two six-byte items. The first item is input 2, output 13 (module_1 starts at 8,
// plus 5), 01 01, then a zero threshold. The second is input 17 (module_2 starts at 16, plus 1),
// output 8, 00 01, then 500 = 0x01F4 written low byte first as f4 01.
TEST_F(LogicTest, WorkedExample) {
  EXPECT_EQ(Items({Text("module_0.channel_2-(=)-module_1.channel_5"),
                   Text("module_2.channel_1-(>500)-module_1.channel_0")}),
            "0a10"
            "00000000"
            "020d01010000"
            "11080001f401");
}

// erase_logic ignores its input and, like an empty logic_list, yields only the four-byte zero
// header.
TEST_F(LogicTest, EraseAndRawImages) {
  EXPECT_EQ(Compile("erase_logic", nullptr), "0a0400000000");
  EXPECT_EQ(Compile("erase_logic", Text("ignored")), "0a0400000000");
  EXPECT_EQ(Items({}), "0a0400000000");
  // Each raw number becomes one byte: 255 stays ff, and 300 = 0x12C keeps its low byte 2c.
  EXPECT_EQ(
      Compile("raw_logic", Object({{"raw_list", List({Num(1), Num(2), Num(255), Num(300)})}})),
      "0a040102ff2c");
  // -1 → FF, 2.9 → 02, non-numbers → 00, huge numbers saturate before the low byte is taken.
  EXPECT_EQ(
      Compile("raw_logic",
              Object({{"raw_list", List({Num(-1), Num(2.9), Text("7"), Bool(true), Num(1e12)})}})),
      "0a05ff020000ff");
  // No byte at all: the message is empty (proto3 leaves out empty bytes).
  EXPECT_EQ(Compile("raw_logic", Object({{"raw_list", List({})}})), "");
}

// configured_logic chooses the compiler by the key its object holds. CreateDefaultConfiguredLogic
// compiles to the same empty image as erase_logic.
TEST_F(LogicTest, ConfiguredLogicDispatchesOnItsKey) {
  EXPECT_EQ(Compile("configured_logic", CreateDefaultConfiguredLogic()), "0a0400000000");
  EXPECT_EQ(Compile("configured_logic", Object({{"raw_list", List({Num(7)})}})), "0a0107");
  EXPECT_EQ(
      Compile("configured_logic", LogicList({Text("module_0.channel_2-(=)-module_1.channel_5")})),
      "0a0a00000000020d01010000");
  // Keys are tested in the order no_logic, logic_list, raw_list.
  EXPECT_EQ(
      Compile("configured_logic", Object({{"raw_list", List({Num(7)})}, {"no_logic", Text("x")}})),
      "0a0400000000");
  // An empty logic_list still wins over raw_list because logic_list is checked first, so the
  // result is the empty image and not byte 07.
  EXPECT_EQ(
      Compile("configured_logic", Object({{"raw_list", List({Num(7)})}, {"logic_list", List({})}})),
      "0a0400000000");
}

// A struct without the expected key fails as action input not found for logic_image and raw_logic.
// For configured_logic and any unknown or empty action it fails as logic not supported. A key
// holding a non-list adds which key it was.
TEST_F(LogicTest, InputAndActionErrors) {
  const Value empty_struct = Object({});
  const Value other_key = Object({{"other", Num(1)}});
  struct Case {
    std::string action;
    const Value* input;
    std::string expected;
  };
  const Value text = Text("x");
  const Value logic_not_list = Object({{"logic_list", Text("module_0.channel_0")}});
  const Value raw_not_list = Object({{"raw_list", Num(3)}});
  // Null, text and an empty object fail as invalid logic values before the action name is looked
  // at, which is why "unknown" with null does not report logic not supported.
  const Case cases[] = {
      {"configured_logic", nullptr, "error: invalid logic values"},
      {"configured_logic", &empty_struct, "error: invalid logic values"},
      {"configured_logic", &text, "error: invalid logic values"},
      {"configured_logic", &other_key, "error: logic not supported"},
      {"logic_image", nullptr, "error: invalid logic values"},
      {"logic_image", &empty_struct, "error: invalid logic values"},
      {"logic_image", &other_key, "error: action input not found"},
      {"raw_logic", &text, "error: invalid logic values"},
      {"raw_logic", &other_key, "error: action input not found"},
      {"unknown", nullptr, "error: invalid logic values"},
      {"unknown", &other_key, "error: logic not supported"},
      {"", &other_key, "error: logic not supported"},
      {"logic_image", &logic_not_list, "error: invalid logic values: logic_list is not a list"},
      {"configured_logic", &logic_not_list,
       "error: invalid logic values: logic_list is not a list"},
      {"raw_logic", &raw_not_list, "error: invalid logic values: raw_list is not a list"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compile(c.action, c.input), c.expected) << c.action;
  }
  // Catalogue identity is kept for callers that test the kind.
  auto err = enc_->MarshalLogic(kModules, "logic_image", &logic_not_list);
  // Is matches the catalogue error even with the ": logic_list is not a list" detail appended. The
  // plain == below holds only because no detail is added for a missing key.
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error().Is(ErrLogicInvalidValues));
  err = enc_->MarshalLogic(kModules, "logic_image", &other_key);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.error() == ErrInputNotFound);
}

// Every item error is prefixed "logic <item>: ". Conflict errors also quote the earlier item they
// clash with.
TEST_F(LogicTest, ItemErrors) {
  struct Case {
    std::vector<std::string> items;
    std::string expected;
  };
  // The cases cover items without exactly three "-"-joined parts, same input and output under =
  // and != or > and <, module_1 as input, unresolvable channels, and an output outside module_1.
  // They also cover operators that do not fit the input kind, and thresholds that are missing or
  // followed by a space. Unresolvable channels here mean no dot, channel 8 of an eight-channel
  // module, a position past the list, or an unparseably long position.
  const Case cases[] = {
      {{"module_0.channel_0-module_1.channel_0"},
       "logic module_0.channel_0-module_1.channel_0: invalid logic values"},
      {{"module_0.channel_0-(=)-module_1.channel_0-(=)-module_1.channel_1"},
       "logic module_0.channel_0-(=)-module_1.channel_0-(=)-module_1.channel_1: invalid logic "
       "values"},
      {{""}, "logic : invalid logic values"},
      {{"module_0.channel_0-(=)-module_1.channel_0", "module_0.channel_0-(!=)-module_1.channel_0"},
       "logic module_0.channel_0-(!=)-module_1.channel_0: in conflict with logic "
       "module_0.channel_0-(=)-module_1.channel_0"},
      {{"module_2.channel_0-(>5)-module_1.channel_0", "module_2.channel_0-(<7)-module_1.channel_0"},
       "logic module_2.channel_0-(<7)-module_1.channel_0: in conflict with logic "
       "module_2.channel_0-(>5)-module_1.channel_0"},
      {{"module_1.channel_0-(=)-module_1.channel_1"},
       "logic module_1.channel_0-(=)-module_1.channel_1: module_1 cannot be used as input"},
      {{"input-(=)-module_1.channel_0"},
       "logic input-(=)-module_1.channel_0: unable to extract the channel number from the given "
       "input"},
      {{"module_0-(=)-module_1.channel_0"},
       "logic module_0-(=)-module_1.channel_0: unable to extract the channel number from the "
       "given input"},
      {{"module_0.channel_8-(=)-module_1.channel_0"},
       "logic module_0.channel_8-(=)-module_1.channel_0: unable to extract the channel number "
       "from the given input"},
      {{"module_3.channel_0-(=)-module_1.channel_0"},
       "logic module_3.channel_0-(=)-module_1.channel_0: unable to extract the channel number "
       "from the given input"},
      {{"module_99999999999999999999999.channel_0-(=)-module_1.channel_0"},
       "logic module_99999999999999999999999.channel_0-(=)-module_1.channel_0: unable to extract "
       "the channel number from the given input"},
      {{"module_0.channel_0-(=)-output"},
       "logic module_0.channel_0-(=)-output: unable to extract the channel number from the given "
       "output"},
      {{"module_0.channel_0-(=)-module_2.channel_0"},
       "logic module_0.channel_0-(=)-module_2.channel_0: only module_1 can be used as output, "
       "module_2.channel_0 is invalid"},
      {{"module_0.channel_0-(=)-module_1"},
       "logic module_0.channel_0-(=)-module_1: unable to extract the channel number from the "
       "given output"},
      {{"module_0.channel_0-(=)-module_1.channel_8"},
       "logic module_0.channel_0-(=)-module_1.channel_8: unable to extract the channel number "
       "from the given output"},
      {{"module_0.channel_0-(>5)-module_1.channel_0"},
       "logic module_0.channel_0-(>5)-module_1.channel_0: the action >5 is invalid for digital "
       "inputs, please use =, == for equal or !=, <> for opposite"},
      {{"module_0.channel_0-( = )-module_1.channel_0"},
       "logic module_0.channel_0-( = )-module_1.channel_0: the action  =  is invalid for digital "
       "inputs, please use =, == for equal or !=, <> for opposite"},
      {{"module_2.channel_0-(=)-module_1.channel_0"},
       "logic module_2.channel_0-(=)-module_1.channel_0: the action = is invalid for analog "
       "inputs, please use > for higher than or < for lower than"},
      {{"module_2.channel_0-(>)-module_1.channel_0"},
       "logic module_2.channel_0-(>)-module_1.channel_0: unable to extract threshold from action "
       ">"},
      {{"module_2.channel_0-(>5 )-module_1.channel_0"},
       "logic module_2.channel_0-(>5 )-module_1.channel_0: unable to extract threshold from "
       "action >5 "},
      // The first failing item ends the compilation.
      {{"module_0.channel_1-(=)-module_1.channel_1", "bad", "module_1.channel_0-(=)-x"},
       "logic bad: invalid logic values"},
  };
  // Builds the logic_list by hand because these items are std::string, not Values. The trace names
  // the last item, which in the final case is not the one that fails.
  for (const auto& c : cases) {
    Value input;
    auto* list =
        (*input.mutable_struct_value()->mutable_fields())["logic_list"].mutable_list_value();
    for (const auto& item : c.items) list->add_values()->set_string_value(item);
    EXPECT_EQ(Compile("logic_image", input), "error: " + c.expected) << c.items.back();
  }
  // A non-text item counts as the empty text.
  EXPECT_EQ(Items({Num(1)}), "error: logic : invalid logic values");
}

// Item bytes follow the worked layout: input channel, output channel, 01 for digital or 00 for
// analog inputs, and the action byte. The action byte is 01 for = and == and 00 for != and <>, or
// 01 for higher and 00 for lower. Two threshold bytes follow, low byte first. 70000 = 0x11170
// keeps only 0x1170, written 70 11; text before the operator, as in "abc>1", is skipped; and "<-5"
// stores 05 00.
TEST_F(LogicTest, ActionsAndThresholds) {
  struct Case {
    std::string item, bytes;  // the six bytes of the item
  };
  const Case cases[] = {
      {"module_0.channel_0-(=)-module_1.channel_7", "000f01010000"},
      {"module_0.channel_7-(==)-module_1.channel_0", "070801010000"},
      {"module_0.channel_1-(!=)-module_1.channel_1", "010901000000"},
      {"module_0.channel_2-(<>)-module_1.channel_2", "020a01000000"},
      {"module_2.channel_3-(<-5)-module_1.channel_0", "130800000500"},
      {"module_2.channel_0-(>70000)-module_1.channel_0", "100800017011"},
      {"module_2.channel_0-(abc>1)-module_1.channel_0", "100800010100"},
      // Both a ">" and a "<": higher than.
      {"module_2.channel_0-(<>3)-module_1.channel_0", "100800010300"},
      {"module_2.channel_0-(>123456789012345678901)-module_1.channel_0", "10080001356c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Items({Text(c.item)}), "0a0a00000000" + c.bytes) << c.item;
  }
}

// Together with the conflict cases in ItemErrors, these show a clash needs the same input and
// output and two recognised operators.
TEST_F(LogicTest, ConflictKeyIgnoresOnlyRecognisedOperators) {
  // ">=5" is not a recognised operator: the two items do not conflict, and
  // both compile as "higher than".
  EXPECT_EQ(Items({Text("module_2.channel_0-(>=5)-module_1.channel_0"),
                   Text("module_2.channel_0-(>6)-module_1.channel_0")}),
            "0a1000000000"
            "100800010500"
            "100800010600");
  // Different outputs from the same input do not conflict either.
  EXPECT_EQ(Items({Text("module_0.channel_0-(=)-module_1.channel_0"),
                   Text("module_0.channel_0-(=)-module_1.channel_1")}),
            "0a1000000000"
            "000801010000"
            "000901010000");
}

// 39 modules of eight channels precede module_39, so channel_7 is 39 × 8 + 7. Only its low byte,
// 3f, goes into the item, with no error.
TEST_F(LogicTest, ChannelNumbersKeepTheirLowByte) {
  // 40 modules: 0 and 2..39 digital inputs, 1 the output module.
  ModuleList modules;
  for (int m = 0; m < 40; ++m) modules.push_back(Text(m == 1 ? "CH8_DO_M12" : "CH8_DI_M12"));
  // module_39.channel_7 is global channel 319 = 0x13F.
  EXPECT_EQ(Compile("logic_image", LogicList({Text("module_39.channel_7-(=)-module_1.channel_0")}),
                    modules),
            "0a0a00000000"
            "3f0801010000");
}

// An empty list resolves no input. A one-module list resolves module_0 but not module_1, so the
// output fails. A non-text first entry leaves module_0 unresolvable. None of these is reported as
// a module-list error.
TEST_F(LogicTest, ModuleListProblemsSurfaceAsUnresolvableChannels) {
  const Value input = LogicList({Text("module_0.channel_0-(=)-module_1.channel_0")});
  EXPECT_EQ(Compile("logic_image", input, {}),
            "error: logic module_0.channel_0-(=)-module_1.channel_0: unable to extract the "
            "channel number from the given input");
  EXPECT_EQ(Compile("logic_image", input, Modules({"CH8_DI_M12"})),
            "error: logic module_0.channel_0-(=)-module_1.channel_0: unable to extract the "
            "channel number from the given output");
  ModuleList not_text = {Num(1), Text("CH8_DO_M12")};
  EXPECT_EQ(Compile("logic_image", input, not_text),
            "error: logic module_0.channel_0-(=)-module_1.channel_0: unable to extract the "
            "channel number from the given input");
}

}  // namespace
}  // namespace device
