#pragma once

// Payloads of the connection topic R/<identifier>/connection.
//
// A device publishes 0x01 when it comes up; the broker publishes the device's
// last will (an empty payload or 0x00) when the device drops off.

#include <string>
#include <string_view>
#include <vector>

namespace mqttlink {

// One signal: the exact payload bytes.
using ConnectionSignal = std::string_view;

extern const std::vector<ConnectionSignal> ConnectedSignals;     // 0x01
extern const std::vector<ConnectionSignal> DisconnectedSignals;  // empty, 0x00

// True when `payload` equals one of the connected signals, byte for byte.
bool IsConnectSignal(std::string_view payload);
// True when `payload` equals one of the disconnected signals, byte for byte.
bool IsDisconnectSignal(std::string_view payload);

}  // namespace mqttlink
