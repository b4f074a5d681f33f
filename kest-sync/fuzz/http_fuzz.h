// Raw bytes to a real HTTP server in this process: the server listens on an ephemeral loopback
// port for the life of the process, and every input goes to it on a new connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "httpd/httpd.h"

namespace kest::fuzz {

// A fresh private directory under $TMPDIR (or /tmp), removed when the process exits.
std::string TempDir(const std::string& what);

// Serves handler on 127.0.0.1:0 with opts and returns the port; aborts when it cannot listen.
// The server is never stopped: it serves every input of the run.
int Serve(httpd::Handler handler, httpd::ServerOptions opts = {});

// Writes data on a new connection, ends the sending side and reads the answer until the server
// closes or a second passes without a byte.
void Send(int port, const uint8_t* data, size_t size);

}  // namespace kest::fuzz
