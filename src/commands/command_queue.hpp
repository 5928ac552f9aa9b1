#pragma once

// The one line in which the commands that wait on a device run: one worker thread, jobs in the
// order they were pushed, one at a time. A receipt and the drawer pulse sent after it reach the
// printer in that order, and however many calls a page makes, one thread and at most one
// printer connection serve them.
//
// Pushing never waits for a job, so the main thread is never held by the line. Destroying the
// queue (the program's end) drops the jobs that have not started and does not wait for the one
// that is running: it ends on the worker, which then ends too.

#include <functional>
#include <memory>

namespace mirvak::commands {

class CommandQueue {
 public:
  CommandQueue();
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Any thread. The job runs after every job pushed before it has ended; it must not throw.
  // Throws std::system_error when the worker cannot be started.
  void push(std::function<void()> job);

 private:
  struct Line;
  std::shared_ptr<Line> line_;
};

}  // namespace mirvak::commands
