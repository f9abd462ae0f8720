#include "GuardedServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace syncservice
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr int stopCheckMs = 100;
// What a refused body may still send, discarded, so that its client reads the answer: at most
// this much when it announced no length, and never more than the longest announced length.
constexpr std::size_t lingerUnannouncedBytes = 1024 * 1024;
constexpr std::size_t lingerAnnouncedBytes = 64 * 1024 * 1024;
constexpr int lingerUnannouncedMs = 1000;

std::string endpointAddress(const sockaddr_storage& address, socklen_t length, int& port)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    port = std::atoi(service);
    return host;
}

// One connection's stream: reads through a buffer of its own, each request within a deadline and a
// byte limit for its headers and another for its body, each answer within a deadline.
class GuardedStream : public httplib::Stream
{
  public:
    GuardedStream(socket_t sock, const ConnectionLimits& limits, const std::atomic<socket_t>& listening)
        : sock(sock), limits(limits), listening(listening)
    {
        beginRequest();
    }

    bool is_readable() const override { return offset < filled || pollNow(POLLIN); }
    bool is_writable() const override { return pollNow(POLLOUT); }

    ssize_t read(char* ptr, size_t size) override
    {
        if (failed)
            return -1;
        if (offset == filled)
        {
            const Clock::time_point deadline =
                inBody ? std::min(phaseDeadline, Clock::now() + std::chrono::milliseconds(limits.readTimeoutMs))
                       : phaseDeadline;
            if (!waitFor(POLLIN, deadline))
                return fail();
            const ssize_t got = recv(sock, buffer, sizeof buffer, 0);
            if (got < 0)
                return fail();
            if (got == 0)
                return 0;
            offset = 0;
            filled = static_cast<std::size_t>(got);
        }
        const std::size_t n = std::min(size, filled - offset);
        if (phaseBytes + n > phaseLimit)
            return fail();
        std::memcpy(ptr, buffer + offset, n);
        offset += n;
        phaseBytes += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (!writing)
        {
            writing = true;
            writeDeadline = Clock::now() + std::chrono::milliseconds(limits.writeTimeoutMs);
        }
        if (failed || !waitFor(POLLOUT, writeDeadline))
            return fail();
        const ssize_t sent = send(sock, ptr, size, MSG_NOSIGNAL);
        return sent < 0 ? fail() : sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = endpointAddress(address, length, port);
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            ip = endpointAddress(address, length, port);
    }

    socket_t socket() const override { return sock; }

    /** Waits for the first byte of the next request on a kept-alive connection. */
    bool awaitRequest()
    {
        return offset < filled ||
               waitFor(POLLIN, Clock::now() + std::chrono::milliseconds(limits.readTimeoutMs));
    }

    /** The headers of a request follow. */
    void beginRequest()
    {
        inBody = false;
        phaseBytes = 0;
        phaseLimit = limits.headerBytes;
        phaseDeadline = Clock::now() + std::chrono::milliseconds(limits.headerTimeoutMs);
        writing = false;
        bodyPending = false;
        announcedLength = -1;
    }

    /** The body of a request follows, if it has one. */
    void beginBody(const httplib::Request& req)
    {
        inBody = true;
        phaseBytes = 0;
        phaseLimit = 2 * limits.bodyBytes + 64 * 1024;
        phaseDeadline = Clock::now() + std::chrono::milliseconds(limits.bodyTimeoutMs);
        const std::string length = req.get_header_value("Content-Length");
        if (!length.empty())
            announcedLength = std::strtoll(length.c_str(), nullptr, 10);
        bodyPending = announcedLength > 0 || req.has_header("Transfer-Encoding");
    }

    void bodyDone() { bodyPending = false; }

    /** The connection cannot carry another request: it broke, or a body was left unread. */
    bool mustClose() const { return failed || bodyPending; }

    /** Before closing a connection whose body was refused unread: the answer is out; what the
        client still sends is discarded for a short while, so that it reads the answer instead of a
        reset. */
    void linger()
    {
        if (!bodyPending || failed)
            return;
        shutdown(sock, SHUT_WR);
        const bool announced = announcedLength >= 0;
        const std::size_t limit =
            announced ? std::min<std::size_t>(static_cast<std::size_t>(announcedLength), lingerAnnouncedBytes)
                      : lingerUnannouncedBytes;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(announced ? limits.bodyTimeoutMs : lingerUnannouncedMs);
        std::size_t discarded = filled - offset;
        offset = filled;
        while (discarded < limit &&
               waitFor(POLLIN, std::min(deadline, Clock::now() + std::chrono::milliseconds(limits.readTimeoutMs))))
        {
            const ssize_t got = recv(sock, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            discarded += static_cast<std::size_t>(got);
        }
    }

  private:
    ssize_t fail()
    {
        failed = true;
        return -1;
    }

    bool pollNow(short events) const
    {
        pollfd p{sock, events, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // True when the socket is ready before the deadline; false on time-out, error or the server
    // stopping.
    bool waitFor(short events, Clock::time_point deadline) const
    {
        for (;;)
        {
            if (listening == INVALID_SOCKET)
                return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{sock, events, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, stopCheckMs)));
            if (ready > 0)
                return true;
            if (ready < 0 && errno != EINTR)
                return false;
        }
    }

    socket_t sock;
    const ConnectionLimits& limits;
    const std::atomic<socket_t>& listening;
    char buffer[16 * 1024];
    std::size_t offset = 0;
    std::size_t filled = 0;
    bool inBody = false;
    std::size_t phaseBytes = 0;
    std::size_t phaseLimit = 0;
    Clock::time_point phaseDeadline;
    bool writing = false;
    Clock::time_point writeDeadline;
    bool failed = false;
    bool bodyPending = false;
    long long announcedLength = -1;
};

thread_local GuardedStream* currentStream = nullptr;

// The answer to a connection over its client's limit, written before anything is read.
void refuseConnection(socket_t sock)
{
    static const std::string body = R"({"code":429,"message":"too many connections from this address"})";
    const std::string answer = "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
                               "Retry-After: 1\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    pollfd p{sock, POLLOUT, 0};
    if (::poll(&p, 1, 1000) > 0)
        (void)send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(sock, SHUT_WR);
    // Whatever the client sent already is dropped, so the close does not reset the answer away.
    char scrap[4096];
    while (recv(sock, scrap, sizeof scrap, MSG_DONTWAIT) > 0)
    {
    }
}
} // namespace

GuardedServer::GuardedServer(const ConnectionLimits& limits) : limits(limits)
{
    const auto threads = static_cast<std::size_t>(std::max(1, limits.threads));
    new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    set_payload_max_length(limits.bodyBytes);
    // An answer after which the connection ends says so.
    set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res)
        {
            if (currentStream != nullptr && currentStream->mustClose())
                res.set_header("Connection", "close");
        });
}

void GuardedServer::widenBacklog(int connections)
{
    // listen() again on a listening socket only changes its backlog.
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET)
        ::listen(sock, connections);
}

void GuardedServer::headersRead(const httplib::Request& req)
{
    if (currentStream != nullptr)
        currentStream->beginBody(req);
}

void GuardedServer::bodyRead()
{
    if (currentStream != nullptr)
        currentStream->bodyDone();
}

bool GuardedServer::process_and_close_socket(socket_t sock)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int port = 0;
    const std::string client = getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0
                                   ? endpointAddress(address, length, port)
                                   : std::string();
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        std::size_t& count = connectionsByClient[client];
        admitted = count < limits.connectionsPerClient;
        if (admitted)
            ++count;
        else if (count == 0)
            connectionsByClient.erase(client);
    }

    bool ret = false;
    if (!admitted)
        refuseConnection(sock);
    else
    {
        GuardedStream stream(sock, limits, svr_sock_);
        currentStream = &stream;
        for (std::size_t left = keep_alive_max_count_; left > 0; --left)
        {
            if (left != keep_alive_max_count_)
            {
                if (!stream.awaitRequest())
                    break;
                stream.beginRequest();
            }
            bool closed = false;
            ret = process_request(stream, left == 1, closed, nullptr);
            if (!ret || closed || stream.mustClose())
                break;
        }
        stream.linger();
        currentStream = nullptr;
        std::lock_guard<std::mutex> lock(clientsMutex);
        if (--connectionsByClient[client] == 0)
            connectionsByClient.erase(client);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ret;
}
} // namespace syncservice
