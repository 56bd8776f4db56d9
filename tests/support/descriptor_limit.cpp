#include "descriptor_limit.hpp"

#include <cerrno>
#include <cstring>

namespace test {

raised_descriptor_limit::raised_descriptor_limit(rlim_t wanted)
{
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
        failure_ = std::string("getrlimit: ") + std::strerror(errno);
        return;
    }
    if (saved_.rlim_cur >= wanted)
        return;
    if (saved_.rlim_max < wanted) {
        failure_ = "the test process may open " + std::to_string(saved_.rlim_max) +
                   " descriptors at most (its hard limit), fewer than the " + std::to_string(wanted) +
                   " that the case needs";
        return;
    }
    const rlimit higher{wanted, saved_.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &higher) != 0) {
        failure_ = "cannot raise the test process's descriptor limit to " + std::to_string(wanted) + ": " +
                   std::strerror(errno);
        return;
    }
    changed_ = true;
}

raised_descriptor_limit::~raised_descriptor_limit()
{
    if (changed_)
        setrlimit(RLIMIT_NOFILE, &saved_);
}

rlim_t own_descriptor_hard_limit()
{
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : 0;
}

}  // namespace test
