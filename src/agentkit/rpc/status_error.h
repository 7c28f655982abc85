#pragma once

// Errors that carry a gRPC status.
//
// The runner decides from the status code of a connection's first failure
// whether to reconnect or to give up (NOT_FOUND, FAILED_PRECONDITION), so the
// code has to survive the trip through the framework's Error values. The text
// follows the form gateway operators know from the platform's own services:
//   rpc error: code = NotFound desc = thing registry unavailable

#include <grpcpp/support/status.h>

#include <optional>
#include <string>

#include "agentkit/errors.h"

namespace agentkit {

// The name of a status code as the platform prints it ("NotFound",
// "FailedPrecondition", ...); "Code(<n>)" for codes without a name.
std::string StatusCodeName(grpc::StatusCode code);

// An Error for a failed status: "rpc error: code = <name> desc = <message>".
// An OK status gives no error.
Error StatusError(const grpc::Status& status);

// The status code an Error made by StatusError carries (looking through added
// context); nothing for other errors.
std::optional<grpc::StatusCode> StatusCodeOf(const Error& err);

// The status of a failure that has none of its own: UNKNOWN with the error's
// message.
grpc::Status StatusOf(const Error& err);

}  // namespace agentkit
