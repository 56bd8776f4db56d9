// A real network link for tests that run as root: two network namespaces of
// the test's own, joined by a veth pair, one end in each, so that nothing
// outside them sees the traffic. Names carry the test process's pid, as
// ctest runs cases side by side.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

// A step of the set-up that failed: the command and what it printed.
struct link_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class network_link {
public:
    // The addresses of the two ends, inside the namespaces alone.
    static constexpr const char* client_address = "10.77.0.1";
    static constexpr const char* server_address = "10.77.0.2";

    // Makes both namespaces and the pair, with the addresses above, and
    // brings the ends up; throws link_error, having removed whatever it made.
    network_link();
    // Removes both namespaces, and with them the pair.
    ~network_link();
    network_link(const network_link&) = delete;
    network_link& operator=(const network_link&) = delete;

    // The namespace of the client's end, for `ip netns exec`.
    [[nodiscard]] const std::string& client_namespace() const { return client_namespace_; }

    // Adds a queueing discipline to the client's end, the words that follow
    // `tc qdisc add dev END root`, such as {"tbf", "rate", "10mbit", ...}.
    // Throws link_error when tc refuses them.
    void shape_client_side(const std::vector<std::string>& discipline) const;

    // Runs make on a thread that has entered the server's namespace, so that
    // the sockets it opens live there; they stay there when it returns.
    // Throws link_error when the namespace cannot be entered, or what make threw.
    void in_server_namespace(const std::function<void()>& make) const;

private:
    // Removes the namespaces made so far.
    void remove_namespaces() noexcept;

    std::string client_namespace_;
    std::string server_namespace_;
    std::string client_end_;
    std::string server_end_;
};

// Whether tests that need a network set-up must fail, not skip, when it
// cannot be made: in CI (CI=true) as root, where it must work.
[[nodiscard]] bool network_setup_required();

}  // namespace test
