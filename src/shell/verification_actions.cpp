#include "shell/verification_actions.h"

#include "port/control_names.h"
#include "process/detached_thread.h"
#include "shell/main_window.h"

#include <QAbstractButton>
#include <algorithm>
#include <cerrno>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrova::shell {

namespace {

// Probes (the threads started with a stack size of their own) run ten steps
// nicer than the rest: a thousand probes busy at once would otherwise leave
// the UI thread its thousandth share of the processor, and the window would
// stand still for whole seconds. They also run as batch threads, which never
// preempt another thread when they wake: a thousand probes waking all the
// time took the processor from the UI thread for 5 ms at a stretch. Their
// share of the processor is unchanged, and so is the transfer loops' (which
// they start, and which inherit both). The dispatcher keeps the process's
// own. Threads are reused for later probes, so each lowers itself once.
bool start_thread_below_the_window(std::function<void()> work, std::size_t stack_size) {
    if (stack_size == 0)
        return process::start_reusable_thread(std::move(work), stack_size);
    return process::start_reusable_thread(
        [work = std::move(work)] {
            thread_local bool lowered = false;
            if (!lowered) {
                const sched_param no_priority{};
                pthread_setschedparam(pthread_self(), SCHED_BATCH, &no_priority);
                const auto thread = static_cast<id_t>(gettid());
                errno = 0;
                const int nice = getpriority(PRIO_PROCESS, thread);
                if (errno == 0)
                    setpriority(PRIO_PROCESS, thread, std::min(nice + 10, 19));
                lowered = true;
            }
            work();
        },
        stack_size);
}

} // namespace

std::shared_ptr<verify::Verifier> connect_verification(MainWindow& window,
                                                       verify::VerifierOptions options) {
    // A million rows purged one window operation each would take a million
    // trips to the UI thread; slices keep each under a few milliseconds.
    if (options.end_slice.count() == 0)
        options.end_slice = std::chrono::milliseconds(4);
    if (!options.start_thread)
        options.start_thread = start_thread_below_the_window;
    auto verifier = verify::Verifier::create(window.port(), std::move(options));
    QObject::connect(window.button(port::controls::start_button), &QAbstractButton::clicked,
                     &window, [verifier] { verifier->click_start_button(); });
    QObject::connect(window.button(port::controls::pause_button), &QAbstractButton::clicked,
                     &window, [verifier] { verifier->click_pause_button(); });
    return verifier;
}

} // namespace kestrova::shell
