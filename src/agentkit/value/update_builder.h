#pragma once

// UpdateBuilder assembles a gateway Update: a batch of property deltas, each
// carrying an encoded ValueUpdated {timestamp, value}.
//
//   gateway::Update update = UpdateBuilder()
//                                .AddDelta(id, gateway::Delta::READ, 3)
//                                .AddTimedDelta(id2, ts, gateway::Delta::READ, "x")
//                                .Get();
//
// Deltas keep the order they were added in. Adding operations return the
// builder, so calls chain. Get() hands the builder's own Update out by moving
// it (no copy); the builder then holds an empty Update. A builder belongs to
// one thread at a time.

#include <cstdint>
#include <vector>

#include "agentkit/value/native_value.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit {

class UpdateBuilder {
 public:
  UpdateBuilder() = default;

  // Appends a delta stamped with the current time (UnixMilli()).
  UpdateBuilder& AddDelta(api::ID id, gateway::Delta::DeltaType typ, NativeValue val);
  // Appends a delta stamped with `timestamp` (ms since the Unix epoch).
  UpdateBuilder& AddTimedDelta(api::ID id, int64_t timestamp, gateway::Delta::DeltaType typ,
                               NativeValue val);
  // Appends ready-made deltas unchanged, in order.
  UpdateBuilder& AppendSingleDelta(gateway::Delta delta);
  UpdateBuilder& AppendMultiDelta(std::vector<gateway::Delta> deltas);

  // The number of deltas held.
  int Count() const { return update_.deltas_size(); }

  // Hands the Update out (moved; the builder is left empty).
  gateway::Update Get() { return std::move(update_); }
  // Read access without handing it out.
  const gateway::Update& Peek() const { return update_; }

 private:
  gateway::Update update_;
};

}  // namespace agentkit
