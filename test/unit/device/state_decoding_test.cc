// State decoding: which property values a State message changes.

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <map>

#include "device/encoder.h"
#include "device/vocabulary.h"
#include "unit/device/encoding_fixtures.h"

namespace device {
namespace {

using namespace device::testing;  // NOLINT
using google::protobuf::Value;
using google::protobuf::util::MessageDifferencer;

// A state decoding result as name → Value text, easy to compare in tests.
std::map<std::string, std::string> Flatten(const StateChanges& changes) {
  // Every name a decoder reports must be unique. The map would otherwise let a second report
  // overwrite the first without a trace, so a duplicate fails the test here instead.
  std::map<std::string, std::string> out;
  for (const auto& c : changes) {
    EXPECT_EQ(out.count(c.Name), 0u) << "duplicate " << c.Name;
    // ShortDebugString gives text such as "bool_value: true" or "number_value: 20", which is the
    // form every expected map in these tests uses.
    out[c.Name] = c.Value.ShortDebugString();
  }
  return out;
}

// Renders an expected channel_status Struct in the same ShortDebugString text that Flatten stores,
// so it can be compared to a decoded summary as a string.
std::string Channels(std::map<std::string, std::string> statuses) {
  Value v;
  auto* fields = v.mutable_struct_value()->mutable_fields();
  for (const auto& [k, s] : statuses) (*fields)[k] = Text(s);
  return v.ShortDebugString();
}

// Holds one encoder and a snapshot of stored values. UnmarshalState reports only where a decoded
// State differs from that snapshot, so each test fills the snapshot first and then checks just the
// differences.
class StateTest : public ::testing::Test {
 protected:
  // The baseline is CSQ 17 and a channel_status of {"All": "NORMAL"}. A message with csq 17 and
  // only normal statuses therefore reports neither of them.
  StateTest() {
    snapshot_.Active["CSQ"] = Num(17);
    snapshot_.HasChannelStatus = true;
    snapshot_.ChannelStatus = Object({{"All", Text("NORMAL")}});
  }

  // Adds `channels` channels of module `position` with the stored value.
  void AddChannels(int position, int channels, std::optional<Value> value) {
    for (int c = 0; c < channels; ++c) {
      // Names follow module_<position>.channel_<index>, the names the decoder looks up. A channel
      // without an entry makes decoding fail with "property ... does not exist". A nullopt value
      // stands for a stored property that has no value.
      snapshot_.Active[fmt::format("module_{}.channel_{}", position, c)] = value;
    }
  }

  // Stores the decoded values, as the device record does.
  void Apply(const StateChanges& changes) {
    for (const auto& c : changes) {
      // The channel summary is kept in ChannelStatus, not in Active, because the decoder reads it
      // from there.
      if (c.Name == kChannelStatusProperty) {
        snapshot_.ChannelStatus = c.Value;
      } else {
        snapshot_.Active[c.Name] = c.Value;
      }
    }
  }

  // Decode does not apply what it finds, so the snapshot stays as it was between calls. On a
  // decoding error it flags the failure and returns an empty map.
  std::map<std::string, std::string> Decode(const tessilv2::State& state) {
    auto changes = enc_->UnmarshalState(snapshot_, state.SerializeAsString());
    EXPECT_TRUE(changes.ok()) << changes.error().Message();
    return changes.ok() ? Flatten(*changes) : std::map<std::string, std::string>{};
  }

  // Returns the error text so tests can compare it exactly. It is empty if decoding unexpectedly
  // succeeded, and that case has already been flagged.
  std::string Fails(std::string_view payload) {
    auto changes = enc_->UnmarshalState(snapshot_, payload);
    EXPECT_FALSE(changes.ok());
    return changes.ok() ? std::string() : changes.error().Message();
  }

  // Returns the module state so a test can append per-channel statuses to it.
  static tessilv2::State::ModuleState* Digital(tessilv2::State& state, std::string bytes) {
    auto* module = state.add_module_state();
    module->mutable_digital()->set_values(std::move(bytes));
    return module;
  }
  // Each value becomes the next channel of the module, in order.
  static tessilv2::State::ModuleState* Analog(tessilv2::State& state,
                                              std::initializer_list<int32_t> values) {
    auto* module = state.add_module_state();
    auto* analog = module->mutable_analog();
    for (int32_t v : values) analog->add_values(v);
    return module;
  }

  EncoderPtr enc_ = NewEncoder();
  StateSnapshot snapshot_;
};

// The byte 0xA0 has its two highest bits set. With the most significant bit as channel_0, that
// gives channels 0 and 2 true, and the other six stay at their stored false.
TEST_F(StateTest, DigitalByteReportsOnlyChangedChannelsAndRepeatIsQuiet) {
  AddChannels(0, 8, Bool(false));
  tessilv2::State state;
  state.set_csq(17);
  auto* module = Digital(state, "\xA0");
  for (int i = 0; i < 8; ++i) module->add_status(tessilv2::State::NORMAL);

  // UnmarshalState is called directly, not through Decode, because the changes must be applied
  // afterwards.
  auto changes = enc_->UnmarshalState(snapshot_, state.SerializeAsString());
  ASSERT_TRUE(changes.ok());
  EXPECT_EQ(Flatten(*changes), (std::map<std::string, std::string>{
                                   {"module_0.channel_0", "bool_value: true"},
                                   {"module_0.channel_2", "bool_value: true"},
                               }));
  // Once the snapshot holds the new values, the same message differs from nothing. Changes are
  // measured against the snapshot, not against earlier messages.
  Apply(*changes);
  EXPECT_TRUE(Decode(state).empty());
}

TEST_F(StateTest, DigitalBitOrder) {
  AddChannels(0, 8, Bool(false));
  tessilv2::State state;
  state.set_csq(17);
  // Only the lowest bit is set, so only channel_7 turns true. With no statuses every channel
  // counts as normal, and the stored summary is already normal, so channel_status is not reported.
  Digital(state, "\x01");
  EXPECT_EQ(Decode(state), (std::map<std::string, std::string>{
                               {"module_0.channel_7", "bool_value: true"},
                           }));

  // Only the first byte counts.
  state.mutable_module_state(0)->mutable_digital()->set_values(std::string("\x80\xFF", 2));
  // Decode did not apply the first result, so the snapshot still holds eight false values. 0x80
  // sets only channel_0, and the 0xFF in the second byte is ignored.
  EXPECT_EQ(Decode(state), (std::map<std::string, std::string>{
                               {"module_0.channel_0", "bool_value: true"},
                           }));
}

TEST_F(StateTest, AnalogValuesStatusesAndCSQ) {
  AddChannels(0, 8, Bool(false));
  AddChannels(1, 3, Num(0));
  tessilv2::State state;
  state.set_csq(20);
  // The zero byte matches the eight stored false values, so module 0 reports nothing.
  Digital(state, std::string(1, '\0'));
  auto* analog = Analog(state, {4000, -12, 0});
  analog->add_status(tessilv2::State::NORMAL);
  analog->add_status(tessilv2::State::SHORT);  // channel 2 has no entry: normal

  // CSQ 20 differs from the stored 17. Analog channel_2 decodes to 0, which equals its stored 0,
  // and is left out. The summary names only the channels that are not normal.
  EXPECT_EQ(Decode(state), (std::map<std::string, std::string>{
                               {"CSQ", "number_value: 20"},
                               {"module_1.channel_0", "number_value: 4000"},
                               {"module_1.channel_1", "number_value: -12"},
                               {"channel_status", Channels({{"module_1.channel_1", "SHORT"}})},
                           }));
}

TEST_F(StateTest, StatusNamesAndUnnamedNumbers) {
  AddChannels(0, 4, Num(0));
  tessilv2::State state;
  state.set_csq(17);
  auto* analog = Analog(state, {0, 0, 0, 0});
  // Statuses 3 and 2 come back as DAMAGED and OVERLOAD. 0 is normal and is left out of the
  // summary. 7 has no name and appears as its decimal text "7".
  for (int s : {3, 2, 0, 7}) analog->add_status(static_cast<tessilv2::State::ChannelStatus>(s));
  EXPECT_EQ(Decode(state), (std::map<std::string, std::string>{
                               {"channel_status", Channels({{"module_0.channel_0", "DAMAGED"},
                                                            {"module_0.channel_1", "OVERLOAD"},
                                                            {"module_0.channel_3", "7"}})},
                           }));

  // Back to normal: the summary is {"All": "NORMAL"} again.
  snapshot_.ChannelStatus = Object({{"module_0.channel_0", Text("DAMAGED")}});
  // Without statuses every channel is normal. The stored summary names a damaged channel, so the
  // reset summary {"All": "NORMAL"} is reported.
  analog->clear_status();
  EXPECT_EQ(Decode(state), (std::map<std::string, std::string>{
                               {"channel_status", Channels({{"All", "NORMAL"}})},
                           }));
}

TEST_F(StateTest, StoredValuesThatDifferInKindOrAreAbsentAreReported) {
  // Values that are stored as absent differ from any decoded value, so every such channel is
  // reported.
  AddChannels(0, 8, std::nullopt);
  snapshot_.Active["module_0.channel_1"] = Num(0);  // a number where a boolean belongs
  snapshot_.Active["module_0.channel_2"] = Bool(false);
  snapshot_.Active["CSQ"] = std::nullopt;
  snapshot_.ChannelStatus = std::nullopt;
  tessilv2::State state;
  Digital(state, std::string(1, '\0'));
  auto got = Decode(state);
  // The nine reports are CSQ (the unset csq decodes as 0 against an absent store), the seven
  // channels other than 2, and the summary, which is absent in the snapshot.
  EXPECT_EQ(got.size(), 1u + 7u + 1u);  // CSQ, channels other than 2, channel_status
  EXPECT_EQ(got.count("module_0.channel_2"), 0u);
  // A stored number differs in kind from a decoded boolean, so it is reported even though both are
  // zero-like.
  EXPECT_EQ(got["module_0.channel_1"], "bool_value: false");
  EXPECT_EQ(got["CSQ"], "number_value: 0");
  EXPECT_EQ(got["channel_status"], Channels({{"All", "NORMAL"}}));
}

TEST_F(StateTest, EmptyDigitalByteStringReportsNoChannel) {
  // The module carries no channel value: nothing of it is read, the rest of
  // the message still applies.
  AddChannels(0, 8, Bool(false));
  AddChannels(1, 3, Num(0));
  tessilv2::State state;
  state.set_csq(5);
  // The SHORT status on this empty module is dropped along with its values, which is why
  // channel_status stays unreported below.
  auto* empty = Digital(state, "");
  empty->add_status(tessilv2::State::SHORT);
  Analog(state, {1, 0, 0});
  EXPECT_EQ(Decode(state), (std::map<std::string, std::string>{
                               {"CSQ", "number_value: 5"},
                               {"module_1.channel_0", "number_value: 1"},
                           }));
}

// Each case must fail as a whole, not return a partial set of changes.
TEST_F(StateTest, FailuresReturnNothing) {
  AddChannels(0, 4, Num(0));
  tessilv2::State too_many;
  too_many.set_csq(99);
  // The fifth value would belong to module_0.channel_4, which is not stored.
  Analog(too_many, {1, 2, 3, 4, 5});
  EXPECT_EQ(Fails(too_many.SerializeAsString()), "property module_0.channel_4 does not exist");

  // Digital state on an analog module (only 4 properties for 8 channels).
  tessilv2::State wrong_kind;
  // A digital byte carries eight channels. The stored channels 0–3 hold numbers, but that mismatch
  // in kind is not what fails; the error names the first channel that does not exist.
  Digital(wrong_kind, "\xFF");
  EXPECT_EQ(Fails(wrong_kind.SerializeAsString()), "property module_0.channel_4 does not exist");

  // A module the thing does not have.
  tessilv2::State beyond;
  Analog(beyond, {0, 0, 0, 0});
  // The second module state is position 1, and the snapshot has no module there.
  Analog(beyond, {0});
  EXPECT_EQ(Fails(beyond.SerializeAsString()), "property module_1.channel_0 does not exist");

  // A module state without content.
  tessilv2::State empty_module;
  Analog(empty_module, {0, 0, 0, 0});
  // This module state carries only a status, with neither digital nor analog content.
  empty_module.add_module_state()->add_status(tessilv2::State::SHORT);
  EXPECT_THAT(Fails(empty_module.SerializeAsString()),
              ::testing::StartsWith("unknown module state "));

  tessilv2::State fine;
  fine.set_csq(3);
  Analog(fine, {1, 2, 3, 4});
  // With HasChannelStatus false the message fails even though all its statuses are normal.
  snapshot_.HasChannelStatus = false;
  EXPECT_EQ(Fails(fine.SerializeAsString()), "property channel_status does not exist");
  snapshot_.HasChannelStatus = true;
  snapshot_.Active.erase("CSQ");
  EXPECT_EQ(Fails(fine.SerializeAsString()), "property CSQ does not exist");
  // An empty payload decodes as an empty State, and it still needs the CSQ property.
  EXPECT_EQ(Fails(""), "property CSQ does not exist");
}

TEST_F(StateTest, UndecodablePayloadsFail) {
  AddChannels(0, 8, Bool(false));
  // Each payload is a malformed wire encoding that must be refused rather than partly decoded.
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"truncated length", Unhex("0a05")},
      {"truncated varint", Unhex("10ff")},
      {"CSQ as a length-delimited record", Unhex("120100")},
      {"module state as a varint", Unhex("0801")},
      {"digital values as a varint", Unhex("0a021a00"
                                           "0a041a020801")},
      {"field number 0", Unhex("0001")},
      {"field number 0, length-delimited", Unhex("020100")},
      {"stray end-group", Unhex("0c")},
      {"varint over ten bytes", Unhex("10ffffffffffffffffffff01")},
      {"length past the end inside a module", Unhex("0a031a05")},
  };
  // `what` labels the failing case in the test output.
  for (const auto& [what, payload] : payloads) {
    auto changes = enc_->UnmarshalState(snapshot_, payload);
    EXPECT_FALSE(changes.ok()) << what;
  }
}

TEST_F(StateTest, UnpackedAndUnknownFieldsDecodeAlike) {
  AddChannels(0, 3, Num(0));
  tessilv2::State state;
  state.set_csq(17);
  auto* module = Analog(state, {5, 6, 7});
  module->add_status(tessilv2::State::SHORT);
  // The expected result comes from the packed serialization that SerializeAsString produces.
  const auto expected = Decode(state);

  // module_state { status 1 (unpacked), analog { values 5, 6, 7 (unpacked) } },
  // with an unknown field 9 at the top level.
  const std::string unpacked = Unhex(
      "0a0a"
      "0801"
      "1206"
      "080508060807"
      "1011"
      "4801");
  // Decoding the unpacked form, with an unknown top-level field, must give exactly the same
  // changes.
  auto changes = enc_->UnmarshalState(snapshot_, unpacked);
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  EXPECT_EQ(Flatten(*changes), expected);
}

}  // namespace
}  // namespace device
