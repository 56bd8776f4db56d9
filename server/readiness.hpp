// The echo server's one wait on all its sockets. Where the system has
// epoll (found at configure time: UDP_ECHO_HAVE_EPOLL), a wake costs what
// the ready sockets cost, however many are open and silent; elsewhere
// poll, POSIX's own, walks every socket on every wake.
//
// Each socket is watched under a token of the caller's, which the wait
// hands back when the socket is ready: the caller finds its session from
// the token, with no lookup by descriptor.
#pragma once

#include "fixed_array.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

#if defined(UDP_ECHO_HAVE_EPOLL)
#include <sys/epoll.h>
#else
#include <poll.h>
#endif

namespace echo {

// A watched socket's token: the low 32 bits are a place number below the
// wait's capacity, which no two watched sockets share; the rest is the
// caller's.
using wait_token = std::uint64_t;

class readiness {
public:
    readiness() = default;
    readiness(const readiness&) = delete;
    readiness& operator=(const readiness&) = delete;
    readiness(readiness&&) = delete;
    readiness& operator=(readiness&&) = delete;
    ~readiness();

    // Prepares a wait for up to capacity sockets at once; returns 0, or -1
    // with errno set.
    [[nodiscard]] int open(std::size_t capacity);

    // Watches fd for datagrams and errors under token; returns 0, or -1
    // with errno set, when fd is not watched.
    [[nodiscard]] int watch(int fd, wait_token token);

    // Stops watching fd, watched under token; called before fd closes.
    void unwatch(int fd, wait_token token);

    // Waits without a time limit until a watched socket is ready; returns
    // the tokens of the ready ones. The span is empty only when the wait
    // failed, with errno set (EINTR included).
    [[nodiscard]] std::span<const wait_token> wait();

private:
    fixed_array<wait_token> ready_;
#if defined(UDP_ECHO_HAVE_EPOLL)
    int fd_ = -1;
    fixed_array<epoll_event> events_;
#else
    fixed_array<pollfd> waits_;  // the first watched_ of them
    std::size_t watched_ = 0;
    fixed_array<wait_token> tokens_;    // of waits_, entry by entry
    fixed_array<std::uint32_t> entry_;  // for each place, its entry in waits_
#endif
};

}  // namespace echo
