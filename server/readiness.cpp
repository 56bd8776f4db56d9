#include "readiness.hpp"

#include <unistd.h>

#include <cerrno>

namespace echo {

#if defined(UDP_ECHO_HAVE_EPOLL)

namespace {

// Enough events for one wake to take many ready sockets; more wait for
// the next wake, which comes at once.
constexpr std::size_t events_per_wake = 256;

}  // namespace

readiness::~readiness()
{
    if (fd_ >= 0)
        close(fd_);
}

int readiness::open(std::size_t /*capacity*/)
{
    if (!events_.allocate(events_per_wake) || !ready_.allocate(events_per_wake)) {
        errno = ENOMEM;
        return -1;
    }
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    return fd_ < 0 ? -1 : 0;
}

// NOLINTNEXTLINE(readability-make-member-function-const): it changes the wait, held by the kernel
int readiness::watch(int fd, wait_token token)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    return epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &event);
}

void readiness::unwatch(int /*fd*/, wait_token /*token*/)
{
    // Closing the socket takes it out of the wait: a call here would cost
    // each closed session a system call for nothing.
}

std::span<const wait_token> readiness::wait()
{
    const int count = epoll_wait(fd_, events_.all().data(), static_cast<int>(events_.size()), -1);
    if (count < 0)
        return {};
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
        ready_[i] = events_[i].data.u64;
    return ready_.all().first(static_cast<std::size_t>(count));
}

#else

namespace {

std::uint32_t place_of(wait_token token)
{
    return static_cast<std::uint32_t>(token);
}

}  // namespace

readiness::~readiness() = default;

int readiness::open(std::size_t capacity)
{
    if (!waits_.allocate(capacity) || !tokens_.allocate(capacity) || !entry_.allocate(capacity) ||
        !ready_.allocate(capacity)) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int readiness::watch(int fd, wait_token token)
{
    if (watched_ == waits_.size()) {
        errno = ENOSPC;
        return -1;
    }
    entry_[place_of(token)] = static_cast<std::uint32_t>(watched_);
    waits_[watched_] = pollfd{fd, POLLIN, 0};
    tokens_[watched_] = token;
    ++watched_;
    return 0;
}

void readiness::unwatch(int /*fd*/, wait_token token)
{
    // The last entry takes the place of the one that goes.
    const std::uint32_t entry = entry_[place_of(token)];
    --watched_;
    waits_[entry] = waits_[watched_];
    tokens_[entry] = tokens_[watched_];
    entry_[place_of(tokens_[entry])] = entry;
}

std::span<const wait_token> readiness::wait()
{
    // poll refuses more entries than the process may open descriptors, and
    // the entries are the open sockets alone.
    if (poll(waits_.all().data(), static_cast<nfds_t>(watched_), -1) < 0)
        return {};
    std::size_t count = 0;
    for (std::size_t i = 0; i < watched_; ++i) {
        if (waits_[i].revents != 0)
            ready_[count++] = tokens_[i];
    }
    return ready_.all().first(count);
}

#endif

}  // namespace echo
