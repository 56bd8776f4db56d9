#include "proc_readings.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace test {
namespace {

std::string proc_path(pid_t pid, std::string_view entry)
{
    return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

// The names in a folder of /proc; none when it is gone. A listing whose
// process ends under it stops where it is: the steps of the iterator are
// taken with an error code, as the range-for's would throw.
std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        names.push_back(entry->path().filename().string());
    return names;
}

// The inodes of the sockets that pid holds, by descriptor number.
std::vector<std::pair<int, unsigned long>> all_sockets_of(pid_t pid)
{
    std::vector<std::pair<int, unsigned long>> found;
    const std::filesystem::path folder = proc_path(pid, "fd");
    for (const std::string& name : names_in(folder)) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(folder / name, error).string();
        constexpr std::string_view socket_link = "socket:[";
        if (!error && target.starts_with(socket_link))
            found.emplace_back(std::stoi(name), std::stoul(target.substr(socket_link.size())));
    }
    return found;
}

// The sockets of pid that are its own, not copies of this process's.
std::vector<std::pair<int, unsigned long>> own_sockets_of(pid_t pid)
{
    std::set<unsigned long> inherited;
    for (const auto& [fd, inode] : all_sockets_of(getpid()))
        inherited.insert(inode);
    std::vector<std::pair<int, unsigned long>> own = all_sockets_of(pid);
    std::erase_if(own, [&inherited](const auto& socket) { return inherited.contains(socket.second); });
    return own;
}

// The fields of pid's stat from the state on; empty when unknown.
std::string stat_fields_of(pid_t pid)
{
    std::ifstream stat = open_stat_of(pid);
    return stat_fields_from(stat);
}

}  // namespace

long processor_ticks_of(pid_t pid)
{
    const std::string after_name = stat_fields_of(pid);
    if (after_name.empty())
        return -1;
    std::istringstream fields(after_name);
    // Fields 3 (the state) to 13 come before the user and system times.
    std::string skipped;
    for (int field = 3; field <= 13; ++field)
        fields >> skipped;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return fields ? user + system : -1;
}

long peak_resident_kib_of(pid_t pid)
{
    std::ifstream status(proc_path(pid, "status"));
    constexpr std::string_view field = "VmHWM:";
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stol(line.substr(field.size()));
    }
    return -1;
}

std::vector<int> socket_descriptors_of(pid_t pid)
{
    std::vector<int> descriptors;
    for (const auto& [fd, inode] : own_sockets_of(pid))
        descriptors.push_back(fd);
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

std::vector<int> descriptors_of(pid_t pid)
{
    std::vector<int> descriptors;
    for (const std::string& name : names_in(proc_path(pid, "fd")))
        descriptors.push_back(std::stoi(name));
    std::sort(descriptors.begin(), descriptors.end());
    return descriptors;
}

std::vector<udp_socket_entry> udp_sockets_of(pid_t pid)
{
    std::set<unsigned long> inodes;
    for (const auto& [fd, inode] : own_sockets_of(pid))
        inodes.insert(inode);

    std::vector<udp_socket_entry> sockets;
    std::ifstream table(proc_path(pid, "net/udp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when,
        // retrnsmt, uid, timeout, then the inode. Addresses are in hex, as
        // the address's bytes in memory read as a number; ports in hex.
        std::array<std::string, 9> leading;
        for (std::string& field : leading)
            fields >> field;
        const std::string& local = leading[1];
        const std::string& remote = leading[2];
        unsigned long inode = 0;
        fields >> inode;
        const std::size_t colon = local.find(':');
        const std::size_t remote_colon = remote.find(':');
        if (!fields || colon == std::string::npos || remote_colon == std::string::npos ||
            !inodes.contains(inode))
            continue;
        sockets.push_back(
            {static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)),
             static_cast<in_addr_t>(std::stoul(remote.substr(0, remote_colon), nullptr, 16)),
             static_cast<std::uint16_t>(std::stoul(remote.substr(remote_colon + 1), nullptr, 16))});
    }
    return sockets;
}

std::vector<std::uint16_t> udp_ports_of(pid_t pid)
{
    std::vector<std::uint16_t> ports;
    for (const udp_socket_entry& socket : udp_sockets_of(pid))
        ports.push_back(socket.port);
    return ports;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (const std::string& name : names_in("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        std::istringstream fields(stat_fields_of(pid));
        char state = 0;
        pid_t its_parent = 0;
        if (fields >> state >> its_parent && its_parent == parent)
            children.push_back(pid);
    }
    return children;
}

std::ifstream open_stat_of(pid_t pid)
{
    return std::ifstream(proc_path(pid, "stat"));
}

// The file is one line. It is read through the stream, not its buffer, so
// that a read that fails (ESRCH once the process has ended) sets the
// stream's badbit, where an iterator over the buffer would throw. The
// command name may hold blanks and parentheses, so the fields start after
// the last ')'.
std::string stat_fields_from(std::ifstream& stat)
{
    std::string line;
    if (!std::getline(stat, line))
        return {};
    const std::size_t name_end = line.rfind(')');
    return name_end == std::string::npos ? std::string() : line.substr(name_end + 1);
}

std::string command_name_of(pid_t pid)
{
    std::ifstream comm(proc_path(pid, "comm"));
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace test
