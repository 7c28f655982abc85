#pragma once

// Strict decoding of protobuf messages received from peers.
//
// The protobuf runtime is lenient in two ways our peers must not rely on:
// a known field that arrives with the wrong wire type is kept as an unknown
// field instead of failing, and unknown fields are kept and re-emitted when
// the message is encoded again. DecodeProto fails on the first and drops the
// second, at every nesting level. Everything else (truncated data, field
// number 0, lengths past the end, over-long varints, stray end-group markers)
// the runtime already refuses. Repeated numeric fields accept both the packed
// and the one-record-per-element form, as the runtime does.

#include <google/protobuf/message.h>

#include <string_view>

#include "agentkit/errors.h"

namespace agentkit {

// Decodes `data` into `*msg`, replacing its contents. On failure `*msg` is
// left empty (nothing half-decoded is handed on) and the error names the
// message type.
Error DecodeProto(std::string_view data, google::protobuf::Message* msg);

}  // namespace agentkit
