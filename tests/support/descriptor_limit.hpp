// The test process's own descriptor limit, raised for a case that opens
// more sockets than a shell's usual soft limit of 1024 allows, and put back
// when the case ends.
#pragma once

#include <sys/resource.h>

#include <string>

namespace test {

class raised_descriptor_limit {
public:
    // Raises this process's soft RLIMIT_NOFILE to wanted, when it is lower
    // and the hard limit allows it; raised() tells whether it now allows as
    // many, failure() why not.
    explicit raised_descriptor_limit(rlim_t wanted);
    // Puts the soft limit back as it was.
    ~raised_descriptor_limit();
    raised_descriptor_limit(const raised_descriptor_limit&) = delete;
    raised_descriptor_limit& operator=(const raised_descriptor_limit&) = delete;

    [[nodiscard]] bool raised() const { return failure_.empty(); }
    [[nodiscard]] const std::string& failure() const { return failure_; }

private:
    rlimit saved_{};
    bool changed_ = false;
    std::string failure_;
};

// This process's hard RLIMIT_NOFILE.
[[nodiscard]] rlim_t own_descriptor_hard_limit();

}  // namespace test
