#pragma once
// Host functions: host code callable from Lua. A HostFunction receives the calling thread's
// State with the arguments at 1..GetTop(), pushes its results and returns their count, or fails
// by returning State::PushError(...) (message pushed, -1), which becomes a Lua error.
#include <functional>
#include <string>

namespace luajit {

class State;

// Any callable; exceptions it throws become Lua errors carrying what() as the message.
using HostFunction = std::function<int(State&)>;

// What State::CheckArgs expects of one argument.
struct ArgSpec {
  std::string Name;  // for messages
  std::string Type;  // expected type, for messages ("string")
  bool Required = false;
  // True when the argument at the 1-based index is acceptable.
  std::function<bool(State&, int)> Check;
};

}  // namespace luajit
