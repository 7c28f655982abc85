// Replays every input saved under test/fuzz/regressions/<driver>/ (crashes the
// fuzzers found, and seeds that reach deep paths) through its fuzzing driver.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_drivers.h"
#include "fuzz/registration_driver.h"

namespace device {
namespace {

namespace fs = std::filesystem;

// Runs every regular file in the driver's directory through `run` and returns how many ran,
// skipping names that start with a dot.
int Replay(const std::string& driver, void (*run)(const uint8_t*, size_t)) {
  // std::filesystem::directory_iterator throws if this directory does not exist.
  const fs::path dir = fs::path(TESSIL_FUZZ_REGRESSIONS) / driver;
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Attaches the file path to any failure reported while this input runs.
    SCOPED_TRACE(entry.path().string());
    run(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++count;
  }
  return count;
}

TEST(FuzzRegressionTest, UnmarshalStateInputs) {
  // Requiring more than zero inputs makes an emptied directory fail instead of passing silently.
  EXPECT_GT(Replay("unmarshal_state", fuzz::RunUnmarshalState), 0);
}

TEST(FuzzRegressionTest, MarshalLogicInputs) {
  EXPECT_GT(Replay("marshal_logic", fuzz::RunMarshalLogic), 0);
}

TEST(FuzzRegressionTest, UnmarshalRegistrationInputs) {
  EXPECT_GT(Replay("unmarshal_registration", fuzz::RunUnmarshalRegistration), 0);
}

}  // namespace
}  // namespace device
