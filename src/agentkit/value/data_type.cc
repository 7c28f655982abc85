#include "agentkit/value/data_type.h"

#include <array>

namespace agentkit {

namespace {

struct Entry {
  std::string_view name;
  int bytes;
};

// Indexed by code: the code → name table; the reverse lookup scans it (15
// short names are faster to scan than to hash, and nothing needs building at
// start-up).
constexpr std::array<Entry, 15> kTable{{
    {"nil", 0},
    {"int8", 1},
    {"int16", 2},
    {"int32", 4},
    {"int64", 8},
    {"uint8", 1},
    {"uint16", 2},
    {"uint32", 4},
    {"uint64", 8},
    {"string", 0},
    {"boolean", 1},
    {"float32", 4},
    {"float64", 8},
    {"array", 0},
    {"object", 0},
}};

}  // namespace

std::string_view DataType::Name() const {
  return IsValid() ? kTable[static_cast<size_t>(code_)].name : kTable[0].name;
}

int DataType::Bytes() const { return IsValid() ? kTable[static_cast<size_t>(code_)].bytes : 0; }

std::optional<DataType> DataTypeFromString(std::string_view name) {
  for (size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i].name == name) return DataType(static_cast<int32_t>(i));
  }
  return std::nullopt;
}

}  // namespace agentkit
