// Ctrl-C, and the signals that ask a process to end (SIGTERM from a service
// manager or kill, SIGHUP when its terminal goes), for the commands. They are
// blocked in every thread and taken by one watcher thread, which runs the
// handler as ordinary code (it may lock and notify), so no work happens
// inside a signal handler.
#pragma once

#include <functional>

namespace kestrova::cli {

/// The exit code of a run ended by Ctrl-C.
inline constexpr int interrupted_exit_code = 130;

/// The exit code of a run ended by `signal`: 128 + its number, as a shell
/// reports a process that the signal ended (130, 143, 129).
int exit_code_for_signal(int signal);

/// Starts the watcher. Call it before any other thread of the process
/// starts: threads inherit the blocked signals. Until a handler is set, the
/// first signal ends the process at once with its exit code.
void watch_interrupts();

/// From now on the n-th signal calls `handler(n, signal)` on the watcher
/// thread; once n reaches `exit_at` the process ends at once with the exit
/// code of the first signal instead. An empty handler restores the default
/// (the next signal ends it).
void set_interrupt_handler(std::function<void(int count, int signal)> handler, int exit_at);

/// From now on the next signal, whatever came before, calls `stop` on the
/// watcher thread, and the one after it ends the process at once: for work
/// after a run that may wait (the rest of a pipe).
void stop_on_next_interrupt(std::function<void()> stop);

} // namespace kestrova::cli
