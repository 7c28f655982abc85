#include "agentkit/value/to_value.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

#include "agentkit/logger.h"

namespace agentkit {

namespace {

using google::protobuf::ListValue;
using google::protobuf::NullValue;
using google::protobuf::Struct;
using google::protobuf::Value;

// Unsupported kinds are programming errors, not runtime conditions: no caller
// can recover, and carrying on with a wrong value would send wrong data.
[[noreturn]] void UnknownValueType(std::string_view type_name) {
  Log().Error(fmt::format("Unknown value type: {}", type_name));
  Log().Flush();
  std::abort();
}

// Applies `src`'s constness / value category to `T` (forward a member of a
// forwarded object).
template <typename Src, typename T>
decltype(auto) ForwardLike(T& member) {
  if constexpr (std::is_lvalue_reference_v<Src>) {
    return static_cast<const T&>(member);
  } else {
    return std::move(member);
  }
}

template <typename T>
constexpr bool kIsSignedInt =
    std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>;
template <typename T>
constexpr bool kIsUnsignedInt =
    std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

std::string LowerAscii(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text form of a map key: texts unchanged, integers in decimal, booleans
// as "true"/"false", floats in their shortest round-trip form.
std::string KeyText(const NativeValue& key, bool via_ref) {
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return k;
        } else if constexpr (std::is_same_v<T, bool>) {
          return k ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          // fmt prints int8_t/uint8_t as numbers, not characters.
          return fmt::format("{}", k);
        } else if constexpr (std::is_floating_point_v<T>) {
          return fmt::format("{}", k);
        } else if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, NativeRef>) {
          if (via_ref) UnknownValueType("*agentkit::NativeRef (map key)");
          if (k.target == nullptr) return "<nil>";
          return KeyText(*k.target, true);
        } else {
          UnknownValueType("non-scalar map key");
        }
      },
      key.storage());
}

// Converts `v` (a const NativeValue& or a NativeValue&&) into `*out`.
// `via_ref` is true when `v` is the target of a reference.
template <typename NV>
void Fill(NV&& v, Value* out, bool via_ref) {
  // A repeated map key fills the same Value twice: start from nothing so a
  // list or struct is not merged into the earlier one.
  out->clear_kind();
  std::visit(
      [&](auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out->set_null_value(google::protobuf::NULL_VALUE);
        } else if constexpr (std::is_same_v<T, Value>) {
          *out = ForwardLike<NV>(alt);
        } else if constexpr (std::is_same_v<T, Struct>) {
          *out->mutable_struct_value() = ForwardLike<NV>(alt);
        } else if constexpr (std::is_same_v<T, ListValue>) {
          *out->mutable_list_value() = ForwardLike<NV>(alt);
        } else if constexpr (std::is_same_v<T, NativeRef>) {
          if (via_ref) UnknownValueType("*agentkit::NativeRef");
          if (alt.target == nullptr) {
            out->set_null_value(google::protobuf::NULL_VALUE);
          } else {
            // The target is not ours: always copy from it.
            Fill(static_cast<const NativeValue&>(*alt.target), out, true);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out->set_bool_value(alt);
        } else if constexpr (kIsSignedInt<T> || kIsUnsignedInt<T> || std::is_floating_point_v<T>) {
          // static_cast picks the nearest double for 64-bit integers (ties to
          // even) and converts unsigned values as unsigned; float → double is
          // exact.
          out->set_number_value(static_cast<double>(alt));
        } else if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(ForwardLike<NV>(alt));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          auto* values = out->mutable_list_value()->mutable_values();
          values->Reserve(static_cast<int>(alt.size()));
          for (uint8_t b : alt) values->Add()->set_number_value(static_cast<double>(b));
        } else if constexpr (std::is_same_v<T, NativeList>) {
          auto* values = out->mutable_list_value()->mutable_values();
          values->Reserve(static_cast<int>(alt.size()));
          for (auto& elem : alt) Fill(ForwardLike<NV>(elem), values->Add(), false);
        } else if constexpr (std::is_same_v<T, NativeMap>) {
          auto* fields = out->mutable_struct_value()->mutable_fields();
          for (auto& entry : alt) {
            Fill(ForwardLike<NV>(entry.value), &(*fields)[KeyText(entry.key, false)], false);
          }
        } else if constexpr (std::is_same_v<T, NativeRecord>) {
          auto* fields = out->mutable_struct_value()->mutable_fields();
          for (auto& field : alt.fields) {
            Fill(ForwardLike<NV>(field.value), &(*fields)[LowerAscii(field.name)], false);
          }
        } else {
          static_assert(sizeof(T) == 0, "NativeValue alternative without a conversion rule");
        }
      },
      v.storage());
}

}  // namespace

void ToValueInto(const NativeValue& value, Value* out) { Fill(value, out, false); }

void ToValueInto(NativeValue&& value, Value* out) { Fill(std::move(value), out, false); }

Value ToValue(const NativeValue& value) {
  Value out;
  Fill(value, &out, false);
  return out;
}

Value ToValue(NativeValue&& value) {
  Value out;
  Fill(std::move(value), &out, false);
  return out;
}

Struct NewStruct() { return Struct(); }

}  // namespace agentkit
