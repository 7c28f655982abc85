/*
 * Classifies payloads of the connection topic by comparing them byte for byte with two fixed
 * lists: one connected signal and two disconnected ones. The views point into the file's own
 * static arrays, so they stay valid for the program's whole run.
 */
#include "mqtt/connection_signal.h"

namespace mqttlink {

namespace {
// Explicit lengths: a literal "\x00" would otherwise read as the empty text.
constexpr char kConnected[] = {'\x01'};
constexpr char kDisconnected[] = {'\x00'};

bool Matches(const std::vector<ConnectionSignal>& signals, std::string_view payload) {
  for (const ConnectionSignal& signal : signals) {
    if (signal.size() == payload.size() && signal == payload) return true;
  }
  return false;
}
}  // namespace

const std::vector<ConnectionSignal> ConnectedSignals = {ConnectionSignal(kConnected, 1)};
// A default view has size 0, so it matches only an empty payload; the second entry catches the
// single zero byte.
const std::vector<ConnectionSignal> DisconnectedSignals = {ConnectionSignal(),
                                                           ConnectionSignal(kDisconnected, 1)};

bool IsConnectSignal(std::string_view payload) { return Matches(ConnectedSignals, payload); }

bool IsDisconnectSignal(std::string_view payload) { return Matches(DisconnectedSignals, payload); }

}  // namespace mqttlink
