/*
 * Keeps the proxy rows in a port::ProxyRows store and tells an attached view about them in
 * batches. Each edit changes rows_ at once and records what the view still has to hear: removed
 * shown ids in removed_, a range of changed shown ids in changed_first_ and changed_last_, and
 * appended rows, which are simply the rows of rows_ past shown_.back(). schedule_announcement
 * queues at most one announce_when_due at a time. Removals then wait until removals_interval_ms
 * have passed since the last ones were told, while appends and changed cells go out on that call.
 * The binary searches below take shown_ to be in ascending id order.
 */
#include "shell/proxy_table_model.h"

#include "shell/core_texts.h"
#include "shell/qt_text.h"
#include "text/text.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>

namespace kestrova::shell {

namespace {
// The least time between two removal announcements; announce_when_due starts removals_timer_ for
// whatever part of it is left.
constexpr int removals_interval_ms = 100;
// A cell shows at most this many bytes: laying out a line of megabytes
// would hold the UI thread on every repaint. The port still reads it whole.
constexpr std::size_t shown_cell_bytes = 1024;

// Header texts go through translate with this class as context, so a loaded translation can
// replace them; any other section gets no title.
QString column_title(int section) {
    switch (section) {
    case 0:
        return QCoreApplication::translate("ProxyTableModel", "序号");
    case 1:
        return QCoreApplication::translate("ProxyTableModel", "代理IP");
    case 2:
        return QCoreApplication::translate("ProxyTableModel", "验证状态");
    default:
        return {};
    }
}

// Cells and header share this: the first column is left-aligned, the others are centred.
Qt::Alignment column_alignment(int section) {
    return section == 0 ? (Qt::AlignLeft | Qt::AlignVCenter) : Qt::AlignCenter;
}

// Long cells are cut after the first whole characters that reach shown_cell_bytes, and "..." is
// appended. A lead byte advances two, so a double-byte character is never split: 1023 single bytes
// followed by a lead byte stop the cut at 1025.
QString cell_text(std::string_view cell) {
    if (cell.size() <= shown_cell_bytes)
        return to_qstring(cell);
    std::size_t cut = 0;
    while (cut < shown_cell_bytes)
        cut += text::is_lead_byte(cell[cut]) ? 2 : 1;
    return to_qstring(cell.substr(0, cut)) + QStringLiteral("...");
}
} // namespace

// The single-shot timer sends the removals that announce_when_due held back, through
// announce_rows, which also sends anything else that is pending.
ProxyTableModel::ProxyTableModel(QObject* parent) : QAbstractTableModel(parent) {
    removals_timer_.setSingleShot(true);
    connect(&removals_timer_, &QTimer::timeout, this, &ProxyTableModel::announce_rows);
}

int ProxyTableModel::rowCount(const QModelIndex& parent) const {
    // The view's row count is shown_, which still holds removed rows not yet announced, not
    // rows_.size().
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

int ProxyTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : port::ProxyRows::column_count;
}

QVariant ProxyTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= shown_.size())
        return {};
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(column_alignment(index.column()));
    if (role != Qt::DisplayRole)
        return {};
    // A shown id that is gone from rows_ is a removal the view has not heard of yet; its cells
    // stay empty until announce_removals drops it.
    std::optional<std::size_t> row = rows_.index_of(shown_[static_cast<std::size_t>(index.row())]);
    if (!row)
        return QString();
    QString text = cell_text(rows_.read(*row, index.column()));
    // The status is one of the core's texts; numbers and addresses show as they are.
    return index.column() == port::column::status ? shown_text(text) : text;
}

QVariant ProxyTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole)
        return column_title(section);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(column_alignment(section));
    return {};
}

Qt::ItemFlags ProxyTableModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

// The new row reaches the view only at the next announcement, when announce_appends finds rows_
// longer than shown_.
std::size_t ProxyTableModel::append_row() {
    std::size_t index = rows_.append();
    schedule_announcement();
    return index;
}

// A write that rows_ refuses changes nothing. Only ids the view already shows widen the changed
// range, because a row not yet shown arrives with its current cells when it is appended. Since 0
// marks an empty range, the first change sets both ends to its id.
void ProxyTableModel::write_cell(std::size_t row, int column, std::string_view text) {
    if (!rows_.write(row, column, text))
        return;
    port::RowId id = *rows_.id_of(row);
    if (!is_shown(id))
        return;
    changed_first_ = changed_last_ == 0 ? id : std::min(changed_first_, id);
    changed_last_ = std::max(changed_last_, id);
    schedule_announcement();
}

// The row leaves rows_ at once. A shown id is queued in removed_, so the view keeps counting it
// until it is told.
void ProxyTableModel::remove_row(std::size_t row) {
    std::optional<port::RowId> id = rows_.id_of(row);
    if (!id)
        return;
    rows_.remove(row);
    if (!is_shown(*id))
        return;
    removed_.push_back(*id);
    schedule_announcement();
}

// Resets the view at once and drops every pending removal and change; a queued announcement later
// finds nothing to tell.
void ProxyTableModel::remove_all_rows() {
    beginResetModel();
    rows_.clear();
    shown_.clear();
    removed_.clear();
    changed_first_ = changed_last_ = 0;
    endResetModel();
}

// Tells everything now, including removals that are still inside the interval; the timer is
// stopped because no held-back removal is left for it.
void ProxyTableModel::announce_rows() {
    announcement_scheduled_ = false;
    removals_timer_.stop();
    announce_removals();
    announce_appends();
    announce_changed_cells();
}

void ProxyTableModel::schedule_announcement() {
    if (announcement_scheduled_)
        return;
    announcement_scheduled_ = true;
    QMetaObject::invokeMethod(this, &ProxyTableModel::announce_when_due, Qt::QueuedConnection);
}

// Removals go out when removals_interval_ms have passed since the last ones were told; otherwise
// the timer is started for the rest, so removals told 30 ms ago make it fire in 70 ms. Before any
// removal has been told, the wait counts as over. Appends and changed cells never wait.
void ProxyTableModel::announce_when_due() {
    announcement_scheduled_ = false;
    if (!removed_.empty()) {
        qint64 waited =
            since_removals_told_.isValid() ? since_removals_told_.elapsed() : removals_interval_ms;
        if (waited >= removals_interval_ms)
            announce_removals();
        else if (!removals_timer_.isActive())
            removals_timer_.start(static_cast<int>(removals_interval_ms - waited));
    }
    announce_appends();
    announce_changed_cells();
}

void ProxyTableModel::announce_removals() {
    if (removed_.empty())
        return;
    // Once sorted, removed ids that lie next to each other in shown_ span exactly removed_.size()
    // positions. Ids 5, 6 and 7 found at positions 10 and 12 give a span of 3, so the view is told
    // of one removal of rows 10 to 12; any other pattern resets the model.
    std::sort(removed_.begin(), removed_.end());
    auto first = std::lower_bound(shown_.begin(), shown_.end(), removed_.front());
    auto last = std::lower_bound(first, shown_.end(), removed_.back());
    if (static_cast<std::size_t>(last - first) + 1 == removed_.size()) {
        beginRemoveRows({}, static_cast<int>(first - shown_.begin()),
                        static_cast<int>(last - shown_.begin()));
        shown_.erase(first, last + 1);
        endRemoveRows();
    } else {
        beginResetModel();
        auto gone = removed_.begin();
        // Both lists ascend, so gone only moves forward, and each shown id is searched for from
        // where the last search stopped.
        std::erase_if(shown_, [&](port::RowId id) {
            gone = std::lower_bound(gone, removed_.end(), id);
            return gone != removed_.end() && *gone == id;
        });
        endResetModel();
    }
    removed_.clear();
    // Starts the interval that announce_when_due measures against.
    since_removals_told_.start();
}

void ProxyTableModel::announce_appends() {
    // The rows of rows_ after the last shown id are the ones not yet announced; first is their
    // index, as count_before gives it for the id just past shown_.back().
    std::size_t first = shown_.empty() ? 0 : rows_.count_before(shown_.back() + 1);
    if (first >= rows_.size())
        return;
    beginInsertRows({}, static_cast<int>(shown_.size()),
                    static_cast<int>(shown_.size() + rows_.size() - first - 1));
    for (std::size_t row = first; row < rows_.size(); ++row)
        shown_.push_back(*rows_.id_of(row));
    endInsertRows();
}

void ProxyTableModel::announce_changed_cells() {
    if (changed_last_ == 0)
        return;
    // Maps the changed id range to positions in shown_. Ids in the range that are no longer shown
    // are skipped, nothing is emitted when none remain, and every column of the rows found is
    // reported.
    auto first = std::lower_bound(shown_.begin(), shown_.end(), changed_first_);
    auto end = std::upper_bound(first, shown_.end(), changed_last_);
    changed_first_ = changed_last_ = 0;
    if (first == end)
        return;
    Q_EMIT dataChanged(
        index(static_cast<int>(first - shown_.begin()), 0),
        index(static_cast<int>(end - shown_.begin()) - 1, port::ProxyRows::column_count - 1),
        {Qt::DisplayRole});
}

} // namespace kestrova::shell
