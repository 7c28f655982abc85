/*
 * Builds Error values. Each factory allocates a fresh immutable Impl, so two errors with the same
 * text still differ by identity, while copies share one Impl. Accessors on the empty error return
 * static empty objects, which keeps the returned references valid. Is walks the cause chain by
 * pointer, and the catalogue of fixed errors is defined at the end.
 */
#include "agentkit/errors.h"

namespace agentkit {

namespace {
// Static, so Message() and Members() can return references even for the empty error.
const std::string kEmpty;
const std::vector<Error> kNoMembers;
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, {}}));
}

Error Error::Wrap(std::string message, Error cause) {
  // Wrapping an empty cause leaves the chain empty, so Is and Cause see no cause.
  return Error(std::make_shared<const Impl>(Impl{std::move(message), cause.impl_, {}}));
}

Error Error::Aggregate(std::string message, std::vector<Error> members) {
  // Members are stored but are not part of the cause chain: Is does not look into them.
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr, std::move(members)}));
}

const std::string& Error::Message() const { return impl_ ? impl_->message : kEmpty; }

// Builds a value around the shared cause, so the result compares equal to the error that was
// wrapped.
Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

const std::vector<Error>& Error::Members() const { return impl_ ? impl_->members : kNoMembers; }

// An empty target matches only an empty error. Otherwise the chain is followed by pointer:
// Wrap("b", Wrap("a", ErrNotFound)).Is(ErrNotFound) is true, while an Errorf with the text "not
// found" is not.
bool Error::Is(const Error& target) const {
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

// Created in this order before main runs; never changed afterwards.
const Error ErrUnknownDataType = Error::New("unknown data type");
const Error ErrNotFound = Error::New("not found");
const Error ErrInvalidMessage = Error::New("invalid message");
const Error ErrAlreadyExists = Error::New("already exists");
const Error ErrWrongVersion = Error::New("wrong version");
const Error ErrNotSupported = Error::New("not supported");
const Error ErrNotConfigured = Error::New("not configured");
const Error ErrInvalidAddress = Error::New("invalid endpoint address");
const Error ErrInvalidValue = Error::New("invalid value");
const Error ErrTimedOut = Error::New("took too long");
const Error ErrConfigNotFound = Error::New("configuration not found");
const Error ErrConfigEmpty = Error::New("empty configuration");
const Error ErrDeviceNotCreated = Error::New("device was not created first");
const Error ErrDeviceNotConnected = Error::New("device is not connected");
const Error ErrIdNotFound = Error::New("identifier/s not found");
const Error ErrPropDoesNotExist = Error::New("property does not exist");
const Error ErrPropDeleteNotAllowed = Error::New("property deletion is not allowed for this device");
const Error ErrCacheAlreadyInitialized = Error::New("cache was already initialized");
const Error ErrMissingId = Error::New("missing agent id");
const Error ErrMissingToken = Error::New("missing agent token");
const Error ErrMissingType = Error::New("missing agent type");
const Error ErrMissingGateway = Error::New("missing gateway address");
const Error ErrMissingCA = Error::New("missing CA certificate");
const Error ErrInvalidCertificates = Error::New("invalid certificate/s");
const Error ErrAppendingCertificate = Error::New("impossible to append the provided certificate");
const Error ErrMissingCommunicationStatus = Error::New("missing communication status");

}  // namespace agentkit
