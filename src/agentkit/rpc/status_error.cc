/*
 * Converts gRPC statuses to errors and back. StatusError writes the code's name and the message,
 * and wraps them around a shared marker error for codes 1 to 16. StatusCodeOf finds that marker
 * again with Is, even after more context is wrapped on, and so recovers the code. StatusOf goes
 * the other way but always reports UNKNOWN.
 */
#include "agentkit/rpc/status_error.h"

#include <fmt/format.h>

#include <array>

namespace agentkit {

namespace {

// kNames is indexed by the numeric status code, so its 17 entries must stay in code order.
constexpr int kCodes = 17;  // OK .. UNAUTHENTICATED

const std::array<const char*, kCodes> kNames = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

// One marker error per code: a status error is wrapped around the marker of
// its code, so Is() finds the code again through any added context.
const std::array<Error, kCodes>& Markers() {
  // The markers are built once, on first use; a C++ local static is initialised thread-safely.
  static const std::array<Error, kCodes> markers = [] {
    std::array<Error, kCodes> m;
    for (int i = 0; i < kCodes; ++i) m[i] = Error::New(kNames[i]);
    return m;
  }();
  return markers;
}

}  // namespace

std::string StatusCodeName(grpc::StatusCode code) {
  const int n = static_cast<int>(code);
  if (n >= 0 && n < kCodes) return kNames[n];
  // An unknown code, such as 20, is shown as "Code(20)".
  return fmt::format("Code({})", n);
}

Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  const int n = static_cast<int>(status.error_code());
  std::string message = fmt::format("rpc error: code = {} desc = {}",
                                    StatusCodeName(status.error_code()), status.error_message());
  // A code outside 1..16 gets a plain error with no marker, so StatusCodeOf later returns nullopt
  // for it.
  if (n > 0 && n < kCodes) return Error::Wrap(std::move(message), Markers()[n]);
  return Error::New(std::move(message));
}

std::optional<grpc::StatusCode> StatusCodeOf(const Error& err) {
  if (!err) return std::nullopt;
  const auto& markers = Markers();
  // The loop starts at 1 because OK never yields an error.
  for (int i = 1; i < kCodes; ++i) {
    if (err.Is(markers[i])) return static_cast<grpc::StatusCode>(i);
  }
  return std::nullopt;
}

grpc::Status StatusOf(const Error& err) {
  if (!err) return grpc::Status::OK;
  // The original code is lost here: every error becomes UNKNOWN, carrying only its message.
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace agentkit
