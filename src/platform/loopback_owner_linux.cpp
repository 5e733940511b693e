/*
 * Answers from the kernel's socket tables in /proc whether a port's listeners belong to this
 * process's effective user. The IPv4 table is read first, then the IPv6 one, and a foreign
 * listener in either ends the search with false. A table that cannot be opened simply yields no
 * rows.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/loopback_owner.h"

namespace corvane::platform {

bool loopback_port_served_by_current_user(int port) noexcept {
    if (port <= 0 || port > 65535) return false;
    try {
        bool served = false;
        for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream table(table_path);
            std::string line;
            std::getline(table, line);  // the column names
            while (std::getline(table, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits;
                unsigned long uid = 0;
                if (!(fields >> slot >> local >> remote >> state >> queues >> timer >>
                      retransmits >> uid)) {
                    continue;
                }
                const auto colon = local.find(':');
                if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
                // The port is the hex number after the colon, in host order: "0100007F:1F90" gives
                // 0x1F90, which is 8080.
                if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
                // Any listener of another user on the port may be the one that answers.
                if (uid != geteuid()) return false;
                served = true;
            }
        }
        return served;
    } catch (...) {
        // std::stoi throws on a malformed port, and nothing may leave a noexcept function.
        return false;
    }
}

}  // namespace corvane::platform
