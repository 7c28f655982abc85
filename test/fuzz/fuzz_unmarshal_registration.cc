// libFuzzer entry point; the driver lives in registration_driver.h so that the
// unit tests replay the saved inputs through exactly the same code.

#include "fuzz/registration_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device::fuzz::RunUnmarshalRegistration(data, size);
  return 0;
}
