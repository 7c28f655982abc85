#pragma once

// Fuzzing driver of UnmarshalRegistration, shared by the libFuzzer target and
// the regression test (kept apart from fuzz_drivers.h because it needs the
// whole device model).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/thing_description.h"
#include "device/vocabulary.h"

namespace device::fuzz {

inline void RunUnmarshalRegistration(const uint8_t* data, size_t size) {
  auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  auto described =
      UnmarshalRegistration(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!described.ok()) {
    check(!described.error().Message().empty());
    return;
  }
  const auto& registration = described->Registration;
  check(registration.identifiers_size() > 0 && registration.module_types_size() > 0);
  const auto& fields = described->Attributes.fields();
  check(fields.at("title").string_value() == CreateDefaultThingTitle(registration.identifiers(0)));
  const auto& configuration = fields.at("configuration").struct_value().fields();
  check(configuration.at("modules").list_value().values_size() == registration.module_types_size());
  check(configuration.at("identifiers").list_value().values_size() ==
        registration.identifiers_size());
}

}  // namespace device::fuzz
