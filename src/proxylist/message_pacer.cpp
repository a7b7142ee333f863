#include "proxylist/message_pacer.h"

namespace kestrova::proxylist {

MessagePacer::MessagePacer(port::WindowPort& port, Pacing pacing)
    : port_(port), pacing_(pacing), due_(pacing.now() + pacing.slice) {}

bool MessagePacer::step_done() {
    if (pacing_.slice != Pacing::Duration::zero() && pacing_.now() < due_)
        return false;
    port_.let_messages_through();
    // Time spent in nested actions does not count against the next slice.
    due_ = pacing_.now() + pacing_.slice;
    return true;
}

} // namespace kestrova::proxylist
