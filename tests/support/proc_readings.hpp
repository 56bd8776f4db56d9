// What /proc shows of a running process: its processor time, its peak
// resident memory, its descriptors and its sockets. Each reading is taken when it is asked
// for; a process that has gone reads as unknown. Another process can end
// at any moment, also between the open of one of its entries and the read,
// which then fails with ESRCH: that too reads as gone, never as an error.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace test {

// The processor time, user and system, that pid has used so far, in clock
// ticks (sysconf(_SC_CLK_TCK) of them a second); -1 when unknown.
[[nodiscard]] long processor_ticks_of(pid_t pid);

// The peak resident memory of pid in KiB (VmHWM); -1 when unknown.
[[nodiscard]] long peak_resident_kib_of(pid_t pid);

// The descriptor numbers of pid that are sockets of its own, in ascending
// order. Until its exec, a child holds copies of this process's sockets too,
// which would pass for the child's; those are left out.
[[nodiscard]] std::vector<int> socket_descriptors_of(pid_t pid);

// Every open descriptor number of pid, in ascending order: the program's,
// and those of a tool that runs in its process, such as valgrind's log.
[[nodiscard]] std::vector<int> descriptors_of(pid_t pid);

// The local UDP ports of the sockets of its own that pid holds.
[[nodiscard]] std::vector<std::uint16_t> udp_ports_of(pid_t pid);

// A UDP socket of a process as /proc shows it: its own port and its peer,
// the address and port that it is connected to (0 and 0 when it is not).
struct udp_socket_entry {
    std::uint16_t port;
    in_addr_t peer_address;  // in network order
    std::uint16_t peer_port;
};

// The UDP sockets of its own that pid holds.
[[nodiscard]] std::vector<udp_socket_entry> udp_sockets_of(pid_t pid);

// The processes whose parent is parent, zombies included, by pid.
[[nodiscard]] std::vector<pid_t> children_of(pid_t parent);

// The two halves of every reading of pid's stat, apart so that a case can
// end the process between them: the open, then the fields that follow the
// command name, from the third (the state) on, read from what was opened;
// empty when the process was gone at the open or has ended since.
[[nodiscard]] std::ifstream open_stat_of(pid_t pid);
[[nodiscard]] std::string stat_fields_from(std::ifstream& stat);

// The command name of pid (its comm, such as "udp-client"); empty when unknown.
[[nodiscard]] std::string command_name_of(pid_t pid);

}  // namespace test
