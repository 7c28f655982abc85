/*
 * Tests the message builders with a fixed clock. StructBuilder turns native values into a protobuf
 * Struct, and UpdateBuilder collects gateway deltas whose value bytes hold an encoded
 * ValueUpdated. SingleCommandBuilder holds at most one command request, and ActionResponse wraps
 * an encoded ActionExecuted. Builders that stamp time read Now, so their tests install FakeNow
 * through FakeClockTest. StructBuilder, UpdateBuilder and SingleCommandBuilder each hand the built
 * message out on Get and are left empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "agentkit/utils/clock.h"
#include "agentkit/value/action_response.h"
#include "agentkit/value/command_builder.h"
#include "agentkit/value/struct_builder.h"
#include "agentkit/value/update_builder.h"
#include "unit/agentkit/value/value_matchers.h"

namespace agentkit {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
using namespace agentkit::testing;  // NOLINT(build/namespaces)

// The value is in whole milliseconds, so timestamps read back equal this constant with no
// truncation.
constexpr int64_t kFakeMillis = 1'614'935'223'042;
std::chrono::system_clock::time_point FakeNow() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(kFakeMillis));
}

// Installs the fake clock for one test.
class FakeClockTest : public ::testing::Test {
 protected:
  // SetNow returns the clock it replaces, and TearDown puts that clock back so the fake never
  // outlives its test.
  void SetUp() override { previous_ = SetNow(&FakeNow); }
  void TearDown() override { SetNow(previous_); }

 private:
  NowFunc previous_ = nullptr;
};

api::ID MakeID(uint64_t thing, std::string name) {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(std::move(name));
  return id;
}

TEST(StructBuilderTest, AddsConvertedEntries) {
  std::map<std::string, NativeValue> more{{"m1", 1}, {"m2", NativeList{"x"}}};
  std::unordered_map<std::string, NativeValue> other{{"u", false}};
  Struct s = StructBuilder()
                 .AddKeyValue("name", "CSQ")
                 .AddKeyValue("type", "int32")
                 .AddKeyValue("type", "float64")  // replaces
                 .AddKeyMultiValue("multi", 1, "a", nullptr)
                 .AddKeyMultiValue("none")
                 .AddKeyMultiValue("list", NativeList{1, 2})
                 .AddMap(more)
                 .AddMap(std::move(other))
                 .Get();
  Value want = Obj({
      {"name", Str("CSQ")},
      {"type", Str("float64")},
      {"multi", List({Num(1), Str("a"), Null()})},
      {"none", List({})},
      {"list", List({Num(1), Num(2)})},  // the list itself, not wrapped again
      {"m1", Num(1)},
      {"m2", List({Str("x")})},
      {"u", Bool(false)},
  });
  // Json(s) prints the built struct when the comparison fails.
  EXPECT_TRUE(SameValue(s, want.struct_value())) << Json(s);
}

TEST(StructBuilderTest, GetHandsTheStructOut) {
  StructBuilder b;
  b.AddKeyValue("a", 1);
  EXPECT_EQ(b.Peek().fields_size(), 1);
  Struct s = b.Get();
  EXPECT_EQ(s.fields_size(), 1);
  // Get moves the struct out and leaves the builder empty, while Peek only looks at it.
  EXPECT_EQ(b.Peek().fields_size(), 0);
}

TEST(StructBuilderTest, Marshalling) {
  StructBuilder b;
  b.AddKeyValue("k", NativeList{1, true, "x", NativeValue(), 0.5});
  auto json = b.MarshalJson();
  ASSERT_TRUE(json.ok());
  // The JSON is compact, with the default NativeValue written as null.
  EXPECT_EQ(*json, R"({"k":[1,true,"x",null,0.5]})");

  auto bytes = b.MarshalProto();
  ASSERT_TRUE(bytes.ok());
  Struct back;
  ASSERT_TRUE(back.ParseFromString(*bytes));
  EXPECT_TRUE(SameValue(back, b.Peek()));

  StructBuilder empty;
  EXPECT_EQ(*empty.MarshalJson(), "{}");
  // An empty Struct has no fields to encode, so its binary form is the empty string.
  EXPECT_EQ(*empty.MarshalProto(), "");
}

using UpdateBuilderTest = FakeClockTest;

TEST_F(UpdateBuilderTest, DeltasInCallOrderCarryEncodedValueUpdated) {
  const Value values[] = {Num(3), Str("x")};
  UpdateBuilder b;
  // Each AddDelta stamps its value with Now in milliseconds, which here is kFakeMillis from the
  // fake clock.
  b.AddDelta(MakeID(7, "module_0.channel_1"), gateway::Delta::READ, values[0])
      .AddDelta(MakeID(7, "CSQ"), gateway::Delta::WROTE, values[1]);
  EXPECT_EQ(b.Count(), 2);
  gateway::Update update = b.Get();
  ASSERT_EQ(update.deltas_size(), 2);
  const char* names[] = {"module_0.channel_1", "CSQ"};
  const gateway::Delta::DeltaType types[] = {gateway::Delta::READ, gateway::Delta::WROTE};
  for (int i = 0; i < 2; ++i) {
    const gateway::Delta& d = update.deltas(i);
    EXPECT_EQ(d.id().thingid(), 7u);
    EXPECT_EQ(d.id().name(), names[i]);
    EXPECT_EQ(d.type(), types[i]);
    api::ValueUpdated vu;
    // The delta's value field holds a serialized ValueUpdated, not the value itself.
    ASSERT_TRUE(vu.ParseFromString(d.value()));
    EXPECT_EQ(vu.timestamp(), kFakeMillis);
    EXPECT_TRUE(SameValue(vu.value(), values[i])) << i;
  }
  EXPECT_EQ(b.Count(), 0);  // handed out
}

TEST_F(UpdateBuilderTest, TimedDeltasAndNativeValues) {
  UpdateBuilder b;
  // AddTimedDelta keeps the given timestamp as it is, even -1 or 0, and converts native values, so
  // int32 5 becomes the number 5.
  b.AddTimedDelta(MakeID(1, "a"), 42, gateway::Delta::READ, int32_t{5})
      .AddTimedDelta(MakeID(1, "b"), -1, gateway::Delta::READ, NativeList{true})
      .AddTimedDelta(MakeID(1, "c"), 0, gateway::Delta::READ, NativeValue());
  gateway::Update update = b.Get();
  ASSERT_EQ(update.deltas_size(), 3);
  struct Want {
    int64_t ts;
    Value value;
  };
  const Want want[] = {{42, Num(5)}, {-1, List({Bool(true)})}, {0, Null()}};
  for (int i = 0; i < 3; ++i) {
    api::ValueUpdated vu;
    ASSERT_TRUE(vu.ParseFromString(update.deltas(i).value()));
    EXPECT_EQ(vu.timestamp(), want[i].ts);
    EXPECT_TRUE(SameValue(vu.value(), want[i].value)) << i;
  }
}

TEST(UpdateBuilderAppendTest, ReadyMadeDeltasAreKeptUnchangedInOrder) {
  gateway::Delta d1, d2, d3;
  d1.set_value("one");
  d2.set_value("two");
  d3.set_value("three");
  *d3.mutable_id() = MakeID(3, "p");
  gateway::Update update =
      UpdateBuilder().AppendSingleDelta(d1).AppendMultiDelta({d2, d3}).AppendMultiDelta({}).Get();
  ASSERT_EQ(update.deltas_size(), 3);
  EXPECT_TRUE(SameValue(update.deltas(0), d1));
  EXPECT_TRUE(SameValue(update.deltas(1), d2));
  EXPECT_TRUE(SameValue(update.deltas(2), d3));
}

TEST(SingleCommandBuilderTest, NoRequestBeforeCreateCommand) {
  SingleCommandBuilder b;
  EXPECT_FALSE(b.Get().has_value());
}

TEST(SingleCommandBuilderTest, ThingIdZeroDropsTheID) {
  // A thing id of 0 means no id at all, so the name is dropped too.
  auto request = SingleCommandBuilder()
                     .CreateCommand(0, "ignored", gateway::CommandRequest::CREATE_THING)
                     .Get();
  ASSERT_TRUE(request.has_value());
  EXPECT_FALSE(request->has_id());
  // The exact serialized form is pinned, so writing any extra field would fail this check.
  EXPECT_EQ(request->SerializeAsString(), std::string("\x10\x01", 2));
}

TEST(SingleCommandBuilderTest, AddressedRequestWithPayload) {
  Struct description =
      StructBuilder().AddKeyValue("name", "CSQ").AddKeyValue("type", "int32").Get();
  SingleCommandBuilder b;
  b.CreateCommand(12, "CSQ", gateway::CommandRequest::CREATE_PROPERTY, description);
  auto request = b.Get();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->type(), gateway::CommandRequest::CREATE_PROPERTY);
  EXPECT_EQ(request->id().thingid(), 12u);
  EXPECT_EQ(request->id().name(), "CSQ");
  Struct payload;
  // The payload field holds the Struct in serialized form.
  ASSERT_TRUE(payload.ParseFromString(request->payload()));
  EXPECT_TRUE(SameValue(payload, description));
  EXPECT_FALSE(b.Get().has_value());  // handed out
}

TEST(SingleCommandBuilderTest, CreateCommandReplacesTheEarlierRequest) {
  Struct s = StructBuilder().AddKeyValue("a", 1).Get();
  // CreateCommand takes the payload by value or by pointer; the second call replaces the whole
  // request, so its payload stays empty.
  auto request = SingleCommandBuilder()
                     .CreateCommand(5, "p", gateway::CommandRequest::CREATE_PROPERTY, &s)
                     .CreateCommand(5, "", gateway::CommandRequest::DELETE_THING)
                     .Get();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->type(), gateway::CommandRequest::DELETE_THING);
  EXPECT_EQ(request->id().thingid(), 5u);
  EXPECT_EQ(request->id().name(), "");
  EXPECT_TRUE(request->payload().empty());
}

using ActionResponseTest = FakeClockTest;

TEST_F(ActionResponseTest, CarriesEncodedActionExecuted) {
  gateway::ActionResponse r =
      ActionResponse(99, "req-1", "connect", api::SUCCESS, NativeMap{{"ok", true}});
  EXPECT_EQ(r.id().thingid(), 99u);
  // The action name, not the action id, goes into the ID.
  EXPECT_EQ(r.id().name(), "connect");
  api::ActionExecuted executed;
  ASSERT_TRUE(executed.ParseFromString(r.actionexecuted()));
  EXPECT_EQ(executed.action_id(), "req-1");
  EXPECT_EQ(executed.timestamp(), kFakeMillis);
  EXPECT_EQ(executed.status(), api::SUCCESS);
  EXPECT_TRUE(SameValue(executed.output(), Obj({{"ok", Bool(true)}})));
}

TEST_F(ActionResponseTest, AbsentOutputIsNull) {
  gateway::ActionResponse r = ActionResponse(1, "", "erase_logic", api::FAILURE, NativeValue());
  api::ActionExecuted executed;
  ASSERT_TRUE(executed.ParseFromString(r.actionexecuted()));
  EXPECT_EQ(executed.status(), api::FAILURE);
  // A null output is still written, as an explicit null Value, rather than left unset.
  ASSERT_TRUE(executed.has_output());
  EXPECT_EQ(executed.output().kind_case(), Value::kNullValue);
}

}  // namespace
}  // namespace agentkit
