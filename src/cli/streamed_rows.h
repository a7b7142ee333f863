// The rows of a check that reads its list while it runs (--stream): a reader
// thread keeps a bounded window of addresses ahead of what the engine has
// launched, and only the rows out (launched, no result yet) are kept beside
// it. Memory does not grow with the list: a row costs nothing once it has
// its result, and nothing before it is read.
#pragma once

#include "cli/check_rows.h"
#include "cli/list_reader.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kestrova::cli {

class StreamedRows final : public CheckRows {
public:
    /// Keeps up to `read_ahead` addresses read and not yet launched.
    StreamedRows(std::unique_ptr<ListReader> reader, std::size_t read_ahead);
    ~StreamedRows() override;

    /// Reads until the first address, the end of the input or a problem,
    /// holding the invalid lines met on the way (at most about a MiB of
    /// them), so that an input without an address or without text is
    /// refused before anything is written. Before start().
    void read_first_address();

    std::size_t known() override;
    bool may_follow() override;
    bool take(std::size_t index) override;
    std::string address_of(std::size_t row) override;
    std::optional<std::size_t> report(std::size_t row) override;
    std::size_t unchecked_count() override;
    void for_each_unchecked(const std::function<void(std::string_view)>& address) override;
    /// Hands over the invalid lines held so far, then starts the reader thread.
    void start(RowEvents events) override;
    void stop_reading() override;
    void stop() override;

    /// Whether the whole input has been read (or reading ended at a problem).
    bool input_ended();
    /// Why reading stopped before the end: "NAME: binary data, not text
    /// (...)" or "cannot read NAME: ..."; empty otherwise.
    std::string problem();
    /// How the lines read so far were sorted. After stop().
    const LineTally& tally() const { return tally_; }
    const ListReader& reader() const { return *reader_; }

    /// After stop(): hands every line not read yet (code page 936, its
    /// number) to `line`, until the input ends, a problem (then problem()
    /// says it), or stop_reading() again. The step it ended with.
    ListReader::Step read_rest(const ListReader::LineFn& line);

private:
    struct Row {
        std::string address;
        std::size_t line;
    };
    ListReader::Step read_piece();
    void read_ahead();
    void take_through(std::size_t row); // with the mutex held

    std::unique_ptr<ListReader> reader_;
    const std::size_t read_ahead_;
    // Only the reading thread (the caller of read_first_address, then the
    // reader thread, then the caller of read_rest) touches these:
    LineTally tally_;
    std::vector<CheckResult> held_invalid_; ///< met before start()
    std::size_t held_bytes_ = 0;
    RowEvents events_;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable room_;             ///< the window has room, or reading stops
    std::deque<Row> ahead_;                    ///< read, not yet taken by the engine
    std::size_t first_ahead_ = 0;              ///< the row of ahead_.front()
    std::unordered_map<std::size_t, Row> out_; ///< taken, no result yet
    bool ended_ = false;
    bool stopping_ = false;
    std::string problem_;
};

} // namespace kestrova::cli
