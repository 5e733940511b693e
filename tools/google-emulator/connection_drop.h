#pragma once

#include <string>

namespace corvane::emulator {

// Blocks SIGPIPE in the calling thread, so that writing to a socket whose
// peer has gone fails with EPIPE instead of ending the process.
void block_broken_pipe_signal();

// Finds this process's server-side socket of one connection (local port and
// peer) and closes it abruptly, without any response: the client sees a
// reset or an empty reply. False when no such socket was found.
bool drop_connection(int local_port, const std::string& peer_address, int peer_port);

}  // namespace corvane::emulator
