/*
 * Sends SIGINT, SIGTERM and SIGHUP to one detached thread that waits for them with sigwait and
 * calls a handler as ordinary code. Watch holds the handler, the exit threshold, the signal count
 * and the first signal, shared under its mutex between that thread and the setters. The handler is
 * copied out under the lock and run outside it.
 */
#include "cli/interrupts.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace kestrova::cli {

namespace {

struct Watch {
    std::mutex mutex;
    std::function<void(int, int)> handler;
    int exit_at = 1;
    int count = 0;
    int first_signal = 0;
};

// Never destroyed: the watcher thread outlives every static destructor.
Watch& watch() {
    static Watch* instance = new Watch;
    return *instance;
}

void take_interrupts(sigset_t signals) {
    for (;;) {
        int signal = 0;
        // A failed sigwait is retried without counting a signal.
        if (sigwait(&signals, &signal) != 0)
            continue;
        std::function<void(int, int)> handler;
        int count = 0;
        int first = 0;
        {
            std::lock_guard lock(watch().mutex);
            count = ++watch().count;
            if (watch().first_signal == 0)
                watch().first_signal = signal;
            first = watch().first_signal;
            if (watch().handler && count < watch().exit_at)
                handler = watch().handler;
        }
        // With no handler, or once count reaches exit_at, the process exits with 128 plus the
        // first signal's number: 130 after a first SIGINT, even if a later signal differs.
        if (!handler)
            std::_Exit(exit_code_for_signal(first));
        handler(count, signal);
    }
}

} // namespace

int exit_code_for_signal(int signal) {
    return 128 + signal;
}

void watch_interrupts() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(take_interrupts, signals).detach();
}

void set_interrupt_handler(std::function<void(int count, int signal)> handler, int exit_at) {
    std::lock_guard lock(watch().mutex);
    watch().handler = std::move(handler);
    watch().exit_at = exit_at;
}

void stop_on_next_interrupt(std::function<void()> stop) {
    std::lock_guard lock(watch().mutex);
    watch().handler = [stop = std::move(stop)](int, int) { stop(); };
    // With exit_at set to count + 2, the next signal (count + 1) runs stop and the one after it
    // exits.
    watch().exit_at = watch().count + 2;
}

} // namespace kestrova::cli
