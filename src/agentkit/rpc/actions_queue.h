#pragma once

// ActionsQueue: the actions of one thing that the gateway sent while it was
// still initialising, kept in arrival order until it reports READY.
//
// A plain list without a lock: the command stream thread owns it, and hands
// it to exactly one replay worker when the actions are replayed.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "gateway/gateway.pb.h"

namespace agentkit {

class ActionsQueue {
 public:
  // Adds at the end / at the front; both return the queue for chaining.
  ActionsQueue& Append(gateway::Action action);
  ActionsQueue& Unshift(gateway::Action action);
  // Removes and returns the first / the last action; nothing when empty.
  std::optional<gateway::Action> Shift();
  std::optional<gateway::Action> Pop();
  // Every action in order; the queue is left empty.
  std::vector<gateway::Action> All();
  bool IsEmpty() const { return actions_.empty(); }
  size_t Length() const { return actions_.size(); }

 private:
  std::deque<gateway::Action> actions_;
};

}  // namespace agentkit
