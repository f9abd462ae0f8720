#pragma once

// cpp-httplib's server with every connection kept within bounds. The library gives a thread to a
// connection for as long as it lasts, waits for each byte with a per-read time-out only, and reads
// a request line, a header line or a chunked body without a size limit. Here each connection runs
// through a stream of our own that has deadlines and byte limits per request, and one client
// address holds a bounded number of connections.

#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace syncservice
{
struct ConnectionLimits
{
    std::size_t connectionsPerClient = 8;
    int threads = 32;
    int headerTimeoutMs = 10000;   // from a request's first byte (or the connection's start) to its last header
    int readTimeoutMs = 5000;      // longest silence within a body, and between two requests
    int bodyTimeoutMs = 60000;     // a whole body
    int writeTimeoutMs = 60000;    // a whole answer
    std::size_t headerBytes = 64 * 1024;    // request line and headers
    std::size_t bodyBytes = 8 * 1024 * 1024; // a body's content; its raw bytes may be twice that plus framing
};

class GuardedServer : public httplib::Server
{
  public:
    explicit GuardedServer(const ConnectionLimits& limits);

    /** After binding: the queue of connections not yet accepted holds this many (the library's
        own is 5, so a burst of connections would wait for SYN retries). */
    void widenBacklog(int connections);

    /** Request thread, from the pre-routing handler: the headers are read; what follows is the
        request's body, if it has one. */
    static void headersRead(const httplib::Request& req);
    /** Request thread: the handler has read the whole body. A request whose body was not read
        ends its connection once the answer is out. */
    static void bodyRead();

  private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits;
    std::mutex clientsMutex;
    std::map<std::string, std::size_t> connectionsByClient;
};
} // namespace syncservice
