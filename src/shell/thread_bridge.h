// Carries work to the UI thread: one queue, served in order.
//
// On the UI thread work runs directly (a blocking call from the UI thread to
// itself would deadlock). From any other thread it joins one first-in,
// first-out queue: `call` waits for its piece and returns its result, `post`
// returns at once. The UI thread runs queued pieces one at a time, in the
// order they were queued, whenever it handles its pending events: so each
// piece is atomic with respect to every other, and a thread's pieces run in
// the order it queued them, whether it waited for them or not.
//
// The queue is bounded (pieces and bytes): a thread that would pass the
// bound waits until the UI thread has caught up. The UI thread serves in
// slices of a few milliseconds and handles its other events in between.
//
// The UI thread never waits for a lock another thread may hold: queueing,
// the bound and the wake-ups are atomics. The posters are often probe
// threads running below the UI thread's priority, and one of them put to
// sleep while holding a lock the UI thread needs would stop the window for
// as long as the scheduler keeps it asleep (a tenth of a second, measured,
// with a thousand of them busy).
#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrova::shell {

class UiThreadBridge : public QObject {
    Q_OBJECT

public:
    struct Limits {
        std::size_t pieces = 4096;
        std::size_t bytes = std::size_t{16} << 20; ///< as the posters declare them
        /// Longest the UI thread serves before it handles its other events.
        std::chrono::milliseconds slice{8};
    };

    /// The one bridge of the process. The first call must come from the UI
    /// thread (the window code makes it); it lives until the process ends.
    static UiThreadBridge& instance();
    /// A bridge of its own (tests); its thread is the creating thread.
    explicit UiThreadBridge(Limits limits);
    ~UiThreadBridge() override;

    bool on_ui_thread() const;

    /// Runs `work` on the UI thread and returns its result.
    template <typename Fn> auto call(Fn&& work) -> std::invoke_result_t<Fn&> {
        using Result = std::invoke_result_t<Fn&>;
        if (on_ui_thread())
            return work();
        if constexpr (std::is_void_v<Result>) {
            run_queued([&] { work(); });
        } else {
            std::optional<Result> result;
            run_queued([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    /// Runs `work` on the UI thread without waiting for it: at once on the
    /// UI thread, else queued. `bytes` is roughly what it holds (texts), for
    /// the queue's bound.
    void post(std::function<void()> work, std::size_t bytes = 0);

    /// Pieces queued and not yet run, for tests and benchmarks.
    std::size_t queued() const;
    /// Threads waiting for room in the queue, for tests.
    std::size_t waiting_for_room() const;

protected:
    bool event(QEvent* event) override;

private:
    struct Waiter;
    struct Piece {
        std::function<void()> owned;                     ///< posted
        const std::function<void()>* borrowed = nullptr; ///< a waiting caller's
        Waiter* waiter = nullptr;
        std::size_t bytes = 0;
    };
    /// A queued piece, in a list its posters push on without a lock.
    struct Node {
        Piece piece;
        Node* next = nullptr;
    };

    UiThreadBridge();
    void run_queued(const std::function<void()>& work);
    void enqueue(Piece piece);
    /// Counts the piece into the bound, first waiting for room.
    void reserve(std::size_t bytes);
    bool has_room(std::uint64_t load, std::size_t bytes) const;
    void serve();
    std::optional<Piece> next_piece();
    void finished(const Piece& piece);
    void post_serve_event();

    const Limits limits_;
    /// Pieces queued or taken and not yet finished (high bits) and their
    /// bytes (low bits), in one word so a poster reserves both at once.
    std::atomic<std::uint64_t> load_{0};
    std::atomic<Node*> incoming_{nullptr};     ///< newest first
    std::atomic<std::uint32_t> room_epoch_{0}; ///< bumped when room frees up
    std::atomic<std::size_t> waiting_for_room_{0};
    std::atomic<bool> event_posted_{false};
    // UI thread only: pieces taken from the queue and not yet run. A piece
    // that opens a dialog handles events, and so serving, again; the nested
    // serving goes on from here, so the order holds.
    std::deque<Piece> taken_;
};

} // namespace kestrova::shell
