/*
 * Tests DecodeProto, which parses wire bytes into a message and returns an Error that is false on
 * success. A successful decode replaces earlier contents and drops unknown fields at every nesting
 * level, so re-serializing emits only known fields. Malformed input gives an error naming the
 * message type, or the full path of the faulty field. It also leaves the target empty rather than
 * half-filled.
 */
#include "agentkit/value/proto_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "tessilv2.pb.h"

namespace agentkit {
namespace {

// Builds a byte string from integers so inputs can hold any byte value, including zero and values
// above 0x7F, without escape sequences.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(DecodeProtoTest, AcceptsWellFormedInput) {
  api::Ack ack;
  // ASSERT_FALSE is used because an Error that tests false means the decode succeeded.
  ASSERT_FALSE(DecodeProto(B({0x08, 0x02, 0x12, 0x01, 'x'}), &ack));
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "x");
  // Empty input is a valid encoding of a message with all defaults.
  ASSERT_FALSE(DecodeProto("", &ack));  // replaces the contents
  EXPECT_EQ(ack.status(), api::UNKNOWN);
  EXPECT_EQ(ack.msg(), "");
}

TEST(DecodeProtoTest, DropsUnknownFieldsAtEveryLevel) {
  // AgentCommand{thing{id{thingId 5, field 9}}, field 15} with unknown fields
  // at the top and inside the nested ID.
  gateway::AgentCommand cmd;
  ASSERT_FALSE(DecodeProto(B({0x0A, 0x06, 0x0A, 0x04, 0x08, 0x05, 0x48, 0x01, 0x78, 0x05}), &cmd));
  ASSERT_TRUE(cmd.has_thing());
  EXPECT_EQ(cmd.thing().id().thingid(), 5u);
  // Nothing unknown is re-emitted.
  EXPECT_EQ(cmd.SerializeAsString(), B({0x0A, 0x04, 0x0A, 0x02, 0x08, 0x05}));
}

TEST(DecodeProtoTest, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"wrong wire type for a known field", B({0x0A, 0x01, 0x00})},
      {"field number 0", B({0x00, 0x01})},
      {"field number 0, length-delimited", B({0x02, 0x00})},
      {"truncated text", B({0x12, 0x05, 'a'})},
      {"truncated varint", B({0x08, 0x80})},
      {"varint longer than 64 bits",
       B({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"negative length", B({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'})},
      {"unexpected end-group", B({0x08, 0x01, 0x0C})},
  };
  for (const Case& c : cases) {
    api::Ack ack;
    // A field is set beforehand to show that a failed decode also clears content the message
    // already held.
    ack.set_msg("previous");
    Error err = DecodeProto(c.bytes, &ack);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("api.Ack")) << c.name;
    EXPECT_EQ(ack.ByteSizeLong(), 0u) << c.name << ": nothing half-decoded is kept";
  }
}

TEST(DecodeProtoTest, WrongWireTypeDeepInsideFails) {
  // State{module_state{digital{values as a varint}}}: field 1 of
  // DigitalModuleState is bytes.
  tessilv2::State state;
  // Here the error must name the nested field by its full dotted path, not only the top-level
  // type.
  Error err = DecodeProto(B({0x0A, 0x04, 0x1A, 0x02, 0x08, 0x01}), &state);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("tessilv2.State.DigitalModuleState.values"));
}

}  // namespace
}  // namespace agentkit
