// Byte-exact encoding of the gateway schema ("common.proto",
// "gateway/gateway.proto"): what goes on the wire to the gateway must not
// change with a library or generator upgrade.

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "agentkit/value/enum_text.h"
#include "agentkit/value/proto_decode.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "unit/proto/bytes.h"

namespace {

using agentkit::DecodeProto;
using agentkit::EnumText;
using prototest::B;
using prototest::Hex;

// Expected bytes pin the gateway wire format: default scalars, empty strings and empty repeated
// fields produce no bytes, while a present submessage is written even when it is empty.
TEST(GatewayEncodingTest, Examples) {
  api::Ack opening;
  opening.set_status(api::SUCCESS);

  api::Ack unknown_ack;  // UNKNOWN, empty msg

  api::Ack failure;
  failure.set_status(api::FAILURE);
  failure.set_msg("no");

  gateway::CommandRequest create;
  create.set_type(gateway::CommandRequest::CREATE_THING);

  // The copy keeps type; mutable_id then adds a present but empty id, written as a zero-length
  // field 1 ahead of the type in field 2.
  gateway::CommandRequest create_with_empty_id = create;
  create_with_empty_id.mutable_id();

  api::ID empty_id;

  gateway::Delete del_thing;
  del_thing.mutable_id();

  gateway::Delete del_prop;
  // 300 needs a two-byte varint, so the nested id is eight bytes long.
  del_prop.mutable_id()->set_thingid(300);
  del_prop.mutable_id()->set_name("CSQ");

  gateway::AgentCommand empty_thing;
  // Setting the thing member of the oneof without content still writes a zero-length field.
  empty_thing.mutable_thing();

  gateway::Update empty_update;

  gateway::Delta delta;  // fields in ascending number order
  // The fields are set in reverse order, yet serialization orders them by field number.
  delta.set_value("\x01");
  delta.set_type(gateway::Delta::WROTE);
  delta.mutable_id()->set_thingid(1);

  gateway::Trigger empty_nested;  // an empty nested message leaves no bytes
  // An empty ValueUpdated serializes to an empty string, and an empty bytes value is not written,
  // so the Trigger has no bytes at all.
  empty_nested.set_value(api::ValueUpdated().SerializeAsString());

  const struct {
    const char* name;
    const google::protobuf::MessageLite& msg;
    std::string want;
  } cases[] = {
      {"opening Ack", opening, B({0x08, 0x01})},
      {"Ack UNKNOWN", unknown_ack, ""},
      {"Ack FAILURE with msg", failure, B({0x08, 0x02, 0x12, 0x02, 'n', 'o'})},
      {"CREATE_THING without id and payload", create, B({0x10, 0x01})},
      {"CREATE_THING with an empty id present", create_with_empty_id, B({0x0A, 0x00, 0x10, 0x01})},
      {"empty ID", empty_id, ""},
      {"empty ID inside a parent", del_thing, B({0x0A, 0x00})},
      {"ID with thing and name", del_prop,
       B({0x0A, 0x08, 0x08, 0xAC, 0x02, 0x12, 0x03, 'C', 'S', 'Q'})},
      {"set oneof member with an empty message", empty_thing, B({0x0A, 0x00})},
      {"Update without deltas", empty_update, ""},
      {"Delta fields in number order", delta,
       B({0x0A, 0x02, 0x08, 0x01, 0x10, 0x02, 0x1A, 0x01, 0x01})},
      {"empty nested ValueUpdated", empty_nested, ""},
  };
  for (const auto& c : cases) {
    // Hex on both sides makes a mismatch readable.
    EXPECT_EQ(Hex(c.msg.SerializeAsString()), Hex(c.want)) << c.name;
  }
}

// Delta.value carries a serialized ValueUpdated, so the round trip decodes twice: first the Delta,
// then its value bytes.
TEST(GatewayEncodingTest, DeltaValueRoundTrip) {
  api::ValueUpdated vu;
  // A timestamp beyond 32 bits checks that the field keeps its 64-bit width.
  vu.set_timestamp(1614935223042);
  vu.mutable_value()->set_number_value(21.5);
  gateway::Delta delta;
  delta.mutable_id()->set_thingid(4);
  delta.mutable_id()->set_name("module_0.channel_0");
  delta.set_type(gateway::Delta::READ);
  delta.set_value(vu.SerializeAsString());

  gateway::Delta got;
  ASSERT_FALSE(DecodeProto(delta.SerializeAsString(), &got));
  api::ValueUpdated got_vu;
  ASSERT_FALSE(DecodeProto(got.value(), &got_vu));
  EXPECT_EQ(got_vu.timestamp(), 1614935223042);
  // kind_case confirms that the number member of the Value oneof was chosen, not merely that a
  // double came back.
  EXPECT_EQ(got_vu.value().kind_case(), google::protobuf::Value::kNumberValue);
  EXPECT_EQ(got_vu.value().number_value(), 21.5);
}

TEST(GatewayEncodingTest, OpenEnumerationsKeepUnnamedValues) {
  gateway::ComState state;
  // 7 has no name in the status enumeration, yet parsing keeps it.
  ASSERT_FALSE(DecodeProto(B({0x08, 0x07}), &state));
  EXPECT_EQ(static_cast<int>(state.status()), 7);
  EXPECT_EQ(EnumText(state.status()), "7");
  EXPECT_EQ(state.SerializeAsString(), B({0x08, 0x07}));  // retained, re-emitted

  api::Ack ack;
  ASSERT_FALSE(DecodeProto(B({0x08, 0x09}), &ack));
  EXPECT_EQ(EnumText(ack.status()), "9");
  // Decoding again into the same message leaves the newer status.
  ASSERT_FALSE(DecodeProto(B({0x08, 0x01}), &ack));
  EXPECT_EQ(EnumText(ack.status()), "SUCCESS");
}

TEST(GatewayEncodingTest, UnknownFieldsAreDroppedAndNoMemberMeansNoData) {
  gateway::AgentCommand cmd;
  // field 15 (varint 5), then communicationStatus{READY}.
  ASSERT_FALSE(DecodeProto(B({0x78, 0x05, 0x42, 0x02, 0x08, 0x02}), &cmd));
  // The unknown field 15 is skipped, and the oneof member from field 8 is set.
  ASSERT_EQ(cmd.data_case(), gateway::AgentCommand::kCommunicationStatus);
  EXPECT_EQ(cmd.communicationstatus().status(), gateway::ComState::READY);
  // Serializing again drops field 15 and keeps only the member.
  EXPECT_EQ(cmd.SerializeAsString(), B({0x42, 0x02, 0x08, 0x02}));

  gateway::AgentCommand only_unknown;
  // Only unknown bytes, or no bytes at all, decode without error and leave no oneof member set.
  ASSERT_FALSE(DecodeProto(B({0x78, 0x05}), &only_unknown));
  EXPECT_EQ(only_unknown.data_case(), gateway::AgentCommand::DATA_NOT_SET);
  ASSERT_FALSE(DecodeProto("", &only_unknown));
  EXPECT_EQ(only_unknown.data_case(), gateway::AgentCommand::DATA_NOT_SET);
}

TEST(GatewayEncodingTest, RepeatedTypesKeepWireOrder) {
  gateway::Thing thing;
  // Repeated strings keep the order in which they arrived.
  ASSERT_FALSE(DecodeProto(B({0x12, 0x01, 'b', 0x12, 0x01, 'a'}), &thing));
  ASSERT_EQ(thing.type_size(), 2);
  EXPECT_EQ(thing.type(0), "b");
  EXPECT_EQ(thing.type(1), "a");
}

TEST(GatewayEncodingTest, MalformedBytesFailToDecode) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated ID", B({0x0A, 0x05, 0x08, 0x01})},
      {"ID.thingId sent length-delimited", B({0x0A, 0x03, 0x0A, 0x01, 0x00})},
      {"field number 0", B({0x00, 0x00})},
      {"Delete.id sent as a varint", B({0x08, 0x01})},
  };
  for (const auto& c : cases) {
    gateway::Delete del;
    // Every malformed Delete input must be reported as a failure.
    EXPECT_TRUE(DecodeProto(c.bytes, &del)) << c.name;
  }
  gateway::AgentCommand cmd;
  // Field 1 of AgentCommand is the thing message, so a varint there is a wire-type mismatch.
  EXPECT_TRUE(DecodeProto(B({0x08, 0x01}), &cmd)) << "thing as varint";
}

}  // namespace
