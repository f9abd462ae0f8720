#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovanel::testsupport
{
/** One request as it arrived on the socket. Header names are lower case. */
struct RecordedRequest
{
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;
};

/** A loopback HTTP server written on plain sockets, so that a test can answer exactly as it
    likes: wrongly, slowly, partly or not at all. Each connection gets a thread; the behaviour is
    called with the socket and the request. Destroying the server closes every connection. */
class RawHttpServer
{
  public:
    using Behaviour = std::function<void(int fd, const RecordedRequest&, const std::atomic<bool>& stopping)>;

    explicit RawHttpServer(Behaviour behaviour);
    ~RawHttpServer();

    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int port() const { return boundPort; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(boundPort) + "/api/"; }
    std::vector<RecordedRequest> requests() const;

    /** Writes all bytes; false once the peer is gone. */
    static bool sendAll(int fd, const std::string& bytes);
    /** A whole answer with Content-Length and "Connection: close". */
    static void respond(int fd, int status, const std::string& body,
                        const std::string& contentType = "application/json",
                        const std::string& extraHeaders = {});
    /** Behaviour: always this answer. */
    static Behaviour answering(int status, const std::string& body);
    /** A port on which nothing listens. */
    static int closedPort();

  private:
    void acceptLoop();
    void serve(int fd);

    Behaviour behaviour;
    int listenFd = -1;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::thread> connections;
    std::vector<int> openFds;
    std::vector<RecordedRequest> recorded;
};
} // namespace tovanel::testsupport
