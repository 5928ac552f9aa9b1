#include "commands/command_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace mirvak::commands {

// The line's states:
//
//   idle (no worker) --first push--> serving (one worker; takes the oldest job, runs it
//   without the lock, repeats; sleeps while none waits) --queue destroyed--> closed (waiting
//   jobs dropped; the worker finishes the job it runs, if any, and ends)
//
// The worker holds the line, so the line outlives the queue until the worker has ended.
struct CommandQueue::Line {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool worker_started = false;
  bool closed = false;

  static void serve(const std::shared_ptr<Line>& line) {
    std::unique_lock lock(line->mutex);
    for (;;) {
      line->wake.wait(lock, [&] { return line->closed || !line->jobs.empty(); });
      if (line->closed) return;
      std::function<void()> job = std::move(line->jobs.front());
      line->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // its captures are released outside the lock
      lock.lock();
    }
  }
};

CommandQueue::CommandQueue() : line_(std::make_shared<Line>()) {}

CommandQueue::~CommandQueue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(line_->mutex);
    line_->closed = true;
    dropped.swap(line_->jobs);
  }
  line_->wake.notify_all();
  // `dropped` goes here, outside the lock: the jobs' captures may take locks of their own.
}

void CommandQueue::push(std::function<void()> job) {
  std::lock_guard lock(line_->mutex);
  if (!line_->worker_started) {
    // Detached: the program's end must not wait for a printer that does not answer.
    std::thread([line = line_] { Line::serve(line); }).detach();
    line_->worker_started = true;
  }
  line_->jobs.push_back(std::move(job));
  line_->wake.notify_one();
}

}  // namespace mirvak::commands
