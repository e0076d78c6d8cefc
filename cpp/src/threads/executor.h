// The interface through which components hand work to other threads: a task is a named
// function without arguments or result. Implemented by thread pools and task groups, which
// own the tasks once added. Implementations say how thread-safe they are; the pools are.
#pragma once

#include <functional>

namespace kelvane {

class Executor {
 public:
  virtual ~Executor() = default;

  // Queues `task` under the name `name` (copied). The task must not let exceptions escape.
  virtual void Add(const char* name, std::function<void()> task) = 0;
};

}  // namespace kelvane
