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
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (fd_ < 0)
        return -1;
    events_.resize(events_per_wake);
    ready_.resize(events_per_wake);
    return 0;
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
    const int count = epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()), -1);
    if (count < 0)
        return {};
    for (int i = 0; i < count; ++i)
        ready_[static_cast<std::size_t>(i)] = events_[static_cast<std::size_t>(i)].data.u64;
    return std::span<const wait_token>(ready_).first(static_cast<std::size_t>(count));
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
    waits_.reserve(capacity);
    tokens_.reserve(capacity);
    entry_.assign(capacity, 0);
    ready_.resize(capacity);
    return 0;
}

int readiness::watch(int fd, wait_token token)
{
    if (waits_.size() == waits_.capacity()) {
        errno = ENOSPC;
        return -1;
    }
    entry_[place_of(token)] = static_cast<std::uint32_t>(waits_.size());
    waits_.push_back(pollfd{fd, POLLIN, 0});
    tokens_.push_back(token);
    return 0;
}

void readiness::unwatch(int /*fd*/, wait_token token)
{
    // The last entry takes the place of the one that goes.
    const std::uint32_t entry = entry_[place_of(token)];
    waits_[entry] = waits_.back();
    tokens_[entry] = tokens_.back();
    entry_[place_of(tokens_[entry])] = entry;
    waits_.pop_back();
    tokens_.pop_back();
}

std::span<const wait_token> readiness::wait()
{
    // poll refuses more entries than the process may open descriptors, and
    // the entries are the open sockets alone.
    if (poll(waits_.data(), static_cast<nfds_t>(waits_.size()), -1) < 0)
        return {};
    std::size_t count = 0;
    for (std::size_t i = 0; i < waits_.size(); ++i) {
        if (waits_[i].revents != 0)
            ready_[count++] = tokens_[i];
    }
    return std::span<const wait_token>(ready_).first(count);
}

#endif

}  // namespace echo
