/*
 * Wraps a double-ended sequence of gateway actions. Append and Unshift add at the back and the
 * front and return the queue for chaining. Shift and Pop take from the front and the back and give
 * nullopt when the queue is empty.
 */
#include "agentkit/rpc/actions_queue.h"

#include <iterator>
#include <utility>

namespace agentkit {

ActionsQueue& ActionsQueue::Append(gateway::Action action) {
  actions_.push_back(std::move(action));
  return *this;
}

ActionsQueue& ActionsQueue::Unshift(gateway::Action action) {
  actions_.push_front(std::move(action));
  return *this;
}

std::optional<gateway::Action> ActionsQueue::Shift() {
  if (actions_.empty()) return std::nullopt;
  gateway::Action first = std::move(actions_.front());
  actions_.pop_front();
  return first;
}

std::optional<gateway::Action> ActionsQueue::Pop() {
  if (actions_.empty()) return std::nullopt;
  gateway::Action last = std::move(actions_.back());
  actions_.pop_back();
  return last;
}

// Moves every action out in queue order and leaves the queue empty; an empty queue yields an empty
// vector.
std::vector<gateway::Action> ActionsQueue::All() {
  std::vector<gateway::Action> all(std::make_move_iterator(actions_.begin()),
                                   std::make_move_iterator(actions_.end()));
  actions_.clear();
  return all;
}

}  // namespace agentkit
