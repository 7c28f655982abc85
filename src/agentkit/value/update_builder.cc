/*
 * Turns native values into deltas. Each value is converted to a protobuf Value and wrapped with a
 * timestamp in a ValueUpdated. That message is encoded and stored as the bytes of a new delta
 * appended to the batch.
 */
#include "agentkit/value/update_builder.h"

#include <utility>

#include "agentkit/utils/clock.h"
#include "agentkit/value/to_value.h"

namespace agentkit {

UpdateBuilder& UpdateBuilder::AddDelta(api::ID id, gateway::Delta::DeltaType typ, NativeValue val) {
  // The time is read when AddDelta is called, so each delta gets its own timestamp.
  return AddTimedDelta(std::move(id), UnixMilli(), typ, std::move(val));
}

UpdateBuilder& UpdateBuilder::AddTimedDelta(api::ID id, int64_t timestamp,
                                            gateway::Delta::DeltaType typ, NativeValue val) {
  api::ValueUpdated updated;
  updated.set_timestamp(timestamp);
  ToValueInto(std::move(val), updated.mutable_value());

  // The delta is appended only after the value is converted, and then gets its ID, type and
  // encoded bytes.
  gateway::Delta* delta = update_.add_deltas();
  *delta->mutable_id() = std::move(id);
  delta->set_type(typ);
  // Encoding a well-formed Value tree cannot fail; should it, the delta
  // carries empty bytes rather than stopping the whole batch.
  (void)updated.SerializeToString(delta->mutable_value());
  return *this;
}

UpdateBuilder& UpdateBuilder::AppendSingleDelta(gateway::Delta delta) {
  *update_.add_deltas() = std::move(delta);
  return *this;
}

UpdateBuilder& UpdateBuilder::AppendMultiDelta(std::vector<gateway::Delta> deltas) {
  // Reserving once for the combined size avoids regrowth while the deltas are moved in.
  update_.mutable_deltas()->Reserve(update_.deltas_size() + static_cast<int>(deltas.size()));
  for (auto& delta : deltas) *update_.add_deltas() = std::move(delta);
  return *this;
}

}  // namespace agentkit
