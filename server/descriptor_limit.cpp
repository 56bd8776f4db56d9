/*
 * Raises the process's soft descriptor limit when the session rules want more, and turns the limit
 * in force into a session count.
 */
#include "descriptor_limit.hpp"

#include "session_rules.hpp"

#include <sys/resource.h>

namespace echo {

std::size_t raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return max_sessions;
    const std::uint64_t wanted =
        wanted_descriptor_limit(limit.rlim_cur, limit.rlim_max, limit.rlim_max == RLIM_INFINITY);
    if (wanted > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = static_cast<rlim_t>(wanted);
        // limit changes only after the kernel accepts, so a refused raise is not counted.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return sessions_for_limit(limit.rlim_cur);
}

}  // namespace echo
