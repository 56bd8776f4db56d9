// Network namespaces of the test's own, for behaviour that needs a real
// network between two hosts. Only root may make them; the names carry the
// test process's pid, so parallel tests never meet, and everything is torn
// down when the objects go, the test failed or not.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace test {

class network_namespace {
public:
    // Makes a namespace named after role, the pid and a count, with its
    // loopback up; made() tells whether it was, failure() why not.
    explicit network_namespace(const std::string& role);
    ~network_namespace();
    network_namespace(const network_namespace&) = delete;
    network_namespace& operator=(const network_namespace&) = delete;

    [[nodiscard]] bool made() const { return made_; }
    [[nodiscard]] const std::string& failure() const { return failure_; }
    [[nodiscard]] const std::string& name() const { return name_; }

    // Runs `ip -n NAME words...`; returns whether it succeeded, else puts
    // the command and what it said in failure().
    bool run_ip(const std::vector<std::string>& words);
    // Runs `tc -n NAME words...`, such as a queueing discipline on a device
    // of the namespace's; returns whether it succeeded, as run_ip does.
    bool run_tc(const std::vector<std::string>& words);

    // Sets the kernel variable name (such as net.ipv4.ip_nonlocal_bind) to
    // value inside the namespace, whose own copy it is; returns whether it
    // could, as run_ip does.
    bool set_sysctl(const std::string& name, const std::string& value);

    // Runs action with the calling thread inside the namespace, so that the
    // sockets it opens belong there (and keep belonging there after);
    // returns false, with failure() set, when the thread cannot enter. The
    // thread comes back even when action throws.
    bool run_inside(const std::function<void()>& action);

    // The words that run a program inside the namespace (spawn_options::outer).
    [[nodiscard]] std::vector<std::string> exec_words() const { return {"ip", "netns", "exec", name_}; }

private:
    std::string name_;
    bool made_ = false;
    std::string failure_;
};

// Joins a and b with a veth pair whose ends are made inside them, with
// a_addresses and b_addresses (CIDR, such as "10.78.0.1/24") on them and up.
// Returns whether it worked; else why says what failed. a_end_name and
// b_end_name, when given, receive the names of the ends, for a queueing
// discipline on one or a frame sent from it.
bool join_with_veth(network_namespace& a, const std::vector<std::string>& a_addresses, network_namespace& b,
                    const std::vector<std::string>& b_addresses, std::string& why,
                    std::string* a_end_name = nullptr, std::string* b_end_name = nullptr);

// Whether a root set-up that fails must fail the test rather than skip it:
// under CI (CI=true), where the tests run as root on purpose.
[[nodiscard]] bool root_setup_must_work();

}  // namespace test
