/*
 * Plays logind's inhibitor lock with pipes: Inhibit hands out the write end and keeps the read end
 * in calls, where held can watch it until the destructor closes it.
 */
#include "ui/logind_stand_in.hpp"

#include <poll.h>
#include <unistd.h>

namespace kestrova::test {

LogindStandIn::~LogindStandIn() {
    for (const Call& call : calls) ::close(call.read_end);
}

bool LogindStandIn::held(const Call& call) const {
    pollfd watch{call.read_end, POLLIN, 0};
    return ::poll(&watch, 1, 0) == 0;
}

QDBusUnixFileDescriptor LogindStandIn::Inhibit(const QString& what, const QString& who,
                                               const QString& why, const QString& mode) {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    calls.push_back({what, who, why, mode, ends[0]});
    // Our own write end must be closed after this, or held() would stay true.
    const QDBusUnixFileDescriptor handed_out(ends[1]);  // holds a copy of its own
    ::close(ends[1]);
    return handed_out;
}

}  // namespace kestrova::test
