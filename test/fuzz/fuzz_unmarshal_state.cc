// libFuzzer entry point; the driver lives in fuzz_drivers.h so that the unit
// tests replay the saved inputs through exactly the same code.

#include "fuzz/fuzz_drivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device::fuzz::RunUnmarshalState(data, size);
  return 0;
}
