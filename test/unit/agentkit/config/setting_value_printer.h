/*
 * Teaches GoogleTest to print a SettingValue as its type name and text, so failed comparisons can
 * be read.
 */
#pragma once

// Readable SettingValue in test failure messages.

#include <ostream>

#include "agentkit/config/setting_value.h"

namespace agentkit {

inline void PrintTo(const SettingValue& value, std::ostream* os) {
  if (value.IsList()) {
    *os << "[";
    // Lists print each element, recursing into nested ones, while a table prints only the word
    // table.
    const auto& list = std::get<SettingValue::List>(value.storage());
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) *os << ", ";
      PrintTo(list[i], os);
    }
    *os << "]";
    return;
  }
  if (value.IsTable()) {
    *os << "table";
    return;
  }
  *os << value.TypeName() << "(" << value.ToText("").value() << ")";
}

}  // namespace agentkit
