#include "shell/thread_bridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace kestrova::shell {

namespace {
const QEvent::Type serve_event = static_cast<QEvent::Type>(QEvent::registerEventType());
}

// The caller sleeps on a condition variable (a futex), never spinning: with
// hundreds of callers waiting at once, spinning would take the CPU from the
// UI thread that serves them.
struct UiThreadBridge::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void finish() {
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return done; });
    }
};

UiThreadBridge& UiThreadBridge::instance() {
    // Never destroyed: worker threads may still wait on it while the process ends.
    static auto* bridge = new UiThreadBridge;
    return *bridge;
}

UiThreadBridge::UiThreadBridge() : UiThreadBridge(Limits{}) {
    if (QCoreApplication* app = QCoreApplication::instance())
        moveToThread(app->thread());
}

UiThreadBridge::UiThreadBridge(Limits limits) : limits_(limits) {}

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
    std::lock_guard lock(mutex_);
    return queue_.size() + pieces_out_;
}

std::size_t UiThreadBridge::waiting_for_room() const {
    std::lock_guard lock(mutex_);
    return waiting_for_room_;
}

void UiThreadBridge::enqueue(Piece piece) {
    bool post_event = false;
    {
        std::unique_lock lock(mutex_);
        // A piece larger than the whole bound still goes once the queue is empty.
        auto room = [&] {
            const std::size_t pieces = queue_.size() + pieces_out_;
            return pieces == 0 ||
                   (pieces < limits_.pieces && queued_bytes_ + piece.bytes <= limits_.bytes);
        };
        if (!room()) {
            ++waiting_for_room_;
            room_.wait(lock, room);
            --waiting_for_room_;
        }
        queued_bytes_ += piece.bytes;
        queue_.push_back(std::move(piece));
        post_event = !std::exchange(event_posted_, true);
    }
    // One posted event serves every piece queued until the UI thread gets to it.
    if (post_event)
        QCoreApplication::postEvent(this, new QEvent(serve_event));
}

bool UiThreadBridge::event(QEvent* event) {
    if (event->type() != serve_event)
        return QObject::event(event);
    serve();
    return true;
}

// Pieces queued while these run are served in the same pass, for at most one
// slice, so paint and input events are not held up.
void UiThreadBridge::serve() {
    {
        std::lock_guard lock(mutex_);
        event_posted_ = false;
    }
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
    bool post_event = false;
    {
        std::lock_guard lock(mutex_);
        post_event = (!queue_.empty() || !taken_.empty()) && !std::exchange(event_posted_, true);
    }
    if (post_event)
        QCoreApplication::postEvent(this, new QEvent(serve_event));
}

std::optional<UiThreadBridge::Piece> UiThreadBridge::next_piece() {
    if (taken_.empty()) {
        std::lock_guard lock(mutex_);
        pieces_out_ += queue_.size();
        taken_.swap(queue_);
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
    bool room = false;
    {
        std::lock_guard lock(mutex_);
        pieces_out_ -= 1;
        queued_bytes_ -= piece.bytes;
        // Posters waiting for room are woken in one go, once a quarter is free.
        const std::size_t pieces = queue_.size() + pieces_out_;
        room = pieces <= limits_.pieces / 4 * 3 && queued_bytes_ <= limits_.bytes / 4 * 3;
    }
    if (room)
        room_.notify_all();
}

} // namespace kestrova::shell
