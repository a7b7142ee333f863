// Starting a thread that nobody joins, with a stack size of our choosing, and
// an answer instead of an exception when the system has no thread to give.
#pragma once

#include <cstddef>
#include <functional>

namespace kestrova::process {

/// Starts `work` on a new detached thread. False when the thread could not
/// be created (then `work` never runs).
bool start_detached_thread(std::function<void()> work, std::size_t stack_size);

/// The same, but the thread may be one that finished earlier work and waits
/// a while for more (with the same stack size), so that many short tasks do
/// not pay for a new thread each. Thread-local state may outlive a task.
bool start_reusable_thread(std::function<void()> work, std::size_t stack_size);

/// Threads with that stack size waiting for work now.
std::size_t idle_reusable_threads(std::size_t stack_size);

} // namespace kestrova::process
