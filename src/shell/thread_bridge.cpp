#include "shell/thread_bridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <algorithm>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrova::shell {

namespace {
const QEvent::Type serve_event = static_cast<QEvent::Type>(QEvent::registerEventType());

constexpr int load_byte_bits = 44;
constexpr std::uint64_t load_byte_mask = (std::uint64_t{1} << load_byte_bits) - 1;

// What one piece adds to the load (its bytes capped in enqueue).
std::uint64_t load_of(std::size_t bytes) {
    return (std::uint64_t{1} << load_byte_bits) | bytes;
}
std::size_t pieces_in(std::uint64_t load) {
    return static_cast<std::size_t>(load >> load_byte_bits);
}
std::size_t bytes_in(std::uint64_t load) {
    return static_cast<std::size_t>(load & load_byte_mask);
}

// Sleeps while `word` holds `expected` (a futex: no lock, no spinning).
// Wakes spuriously at times; callers check again.
void sleep_while(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes sleepers on `word`. It uses only the address, so a waiter may
// already be gone (its word on a stack since reused): the kernel then wakes
// nobody, or some sleeper that checks its own word and sleeps again.
void wake(const std::atomic<std::uint32_t>* word, int sleepers) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, sleepers, nullptr, nullptr, 0);
}
} // namespace

// The caller sleeps on its own word, never spinning: with hundreds of
// callers waiting at once, spinning would take the CPU from the UI thread
// that serves them.
struct UiThreadBridge::Waiter {
    std::atomic<std::uint32_t> done{0};

    void finish() {
        done.store(1);
        wake(&done, 1); // the caller may have returned already: see wake()
    }
    void wait() {
        while (done.load() == 0)
            sleep_while(done, 0);
    }
};

UiThreadBridge& UiThreadBridge::instance() {
    // Left without an owner on purpose, to outlive everything: worker threads
    // are never joined, and they may still queue pieces or wait on it while
    // the process ends.
    static auto* bridge = new UiThreadBridge;
    return *bridge;
}

UiThreadBridge::UiThreadBridge() : UiThreadBridge(Limits{}) {
    if (QCoreApplication* app = QCoreApplication::instance())
        moveToThread(app->thread());
}

UiThreadBridge::UiThreadBridge(Limits limits) : limits_(limits) {}

UiThreadBridge::~UiThreadBridge() {
    for (Node* node = incoming_.exchange(nullptr); node;)
        delete std::exchange(node, node->next);
}

bool UiThreadBridge::on_ui_thread() const {
    return QThread::currentThread() == thread();
}

void UiThreadBridge::run_queued(const std::function<void()>& work) {
    Waiter waiter;
    enqueue(Piece{{}, &work, &waiter, 0});
    waiter.wait();
}

void UiThreadBridge::post(std::function<void()> work, std::size_t bytes) {
    if (on_ui_thread()) {
        work();
        return;
    }
    enqueue(Piece{std::move(work), nullptr, nullptr, bytes});
}

std::size_t UiThreadBridge::queued() const {
    return pieces_in(load_.load());
}

std::size_t UiThreadBridge::waiting_for_room() const {
    return waiting_for_room_.load();
}

void UiThreadBridge::enqueue(Piece piece) {
    // Far more than any bound, and room left in the word for a queue of them.
    piece.bytes = std::min<std::size_t>(piece.bytes, load_byte_mask >> 16);
    reserve(piece.bytes);
    auto* node = new Node{std::move(piece), incoming_.load()};
    while (!incoming_.compare_exchange_weak(node->next, node)) {
    }
    // One posted event serves every piece queued until the UI thread gets to it.
    if (!event_posted_.exchange(true))
        post_serve_event();
}

// A piece larger than the whole bound still goes once the queue is empty.
bool UiThreadBridge::has_room(std::uint64_t load, std::size_t bytes) const {
    const std::size_t pieces = pieces_in(load);
    return pieces == 0 || (pieces < limits_.pieces && bytes_in(load) + bytes <= limits_.bytes);
}

// Waiting announces itself before it looks again, and the UI thread looks for
// waiters after it frees room: one of the two sees the other, so no wake-up
// is lost.
void UiThreadBridge::reserve(std::size_t bytes) {
    std::uint64_t load = load_.load();
    bool counted_waiting = false;
    for (;;) {
        if (has_room(load, bytes)) {
            if (load_.compare_exchange_weak(load, load + load_of(bytes)))
                break;
            continue;
        }
        if (!counted_waiting) {
            ++waiting_for_room_;
            counted_waiting = true;
        }
        const std::uint32_t epoch = room_epoch_.load();
        load = load_.load();
        if (!has_room(load, bytes)) {
            sleep_while(room_epoch_, epoch);
            load = load_.load();
        }
    }
    if (counted_waiting)
        --waiting_for_room_;
}

bool UiThreadBridge::event(QEvent* event) {
    if (event->type() != serve_event)
        return QObject::event(event);
    serve();
    return true;
}

void UiThreadBridge::post_serve_event() {
    QCoreApplication::postEvent(this, new QEvent(serve_event));
}

// Pieces queued while these run are served in the same pass, for at most one
// slice, so paint and input events are not held up.
void UiThreadBridge::serve() {
    event_posted_.store(false);
    const auto until = std::chrono::steady_clock::now() + limits_.slice;
    while (std::optional<Piece> piece = next_piece()) {
        if (piece->waiter)
            (*piece->borrowed)();
        else
            piece->owned();
        finished(*piece);
        if (std::chrono::steady_clock::now() >= until)
            break;
    }
    const bool more = !taken_.empty() || incoming_.load() != nullptr;
    if (more && !event_posted_.exchange(true))
        post_serve_event();
}

// Takes the whole list at once and turns it into first-in, first-out order.
std::optional<UiThreadBridge::Piece> UiThreadBridge::next_piece() {
    if (taken_.empty()) {
        Node* node = incoming_.exchange(nullptr);
        while (node) {
            taken_.push_front(std::move(node->piece));
            delete std::exchange(node, node->next);
        }
    }
    if (taken_.empty())
        return std::nullopt;
    Piece piece = std::move(taken_.front());
    taken_.pop_front();
    return piece;
}

void UiThreadBridge::finished(const Piece& piece) {
    if (piece.waiter)
        piece.waiter->finish(); // the caller may return now: `piece` holds no more of it
    const std::uint64_t load = load_.fetch_sub(load_of(piece.bytes)) - load_of(piece.bytes);
    // Posters waiting for room are woken in one go, once a quarter is free.
    if (waiting_for_room_.load() == 0)
        return;
    if (pieces_in(load) <= limits_.pieces / 4 * 3 && bytes_in(load) <= limits_.bytes / 4 * 3) {
        ++room_epoch_;
        wake(&room_epoch_, INT_MAX);
    }
}

} // namespace kestrova::shell
