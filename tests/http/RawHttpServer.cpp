/*
 * Runs a loopback HTTP server on a port chosen by the system, for tests that need full control
 * over the answer. The constructor binds and starts an accept thread. Each connection gets its own
 * thread, which parses one request, records it under the mutex and hands the socket to the test's
 * behaviour before closing it. The destructor must wake the threads that block: shutting the
 * listening socket ends accept, and shutting each open connection ends a blocked recv, so every
 * thread can be joined.
 */
#include "RawHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tovanel::testsupport
{
namespace
{
// Binding port 0 lets the system pick a free port, which getsockname then reports through port.
// Throws when binding or listening fails.
int listenOnLoopback(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Reads one request; false when the peer went away first.
bool readRequest(int fd, RecordedRequest& request)
{
    std::string data;
    char buffer[65536];
    std::size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos)
    {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    request.method = first.substr(0, first.find(' '));
    // Method and target are split at the first and last spaces: "GET /api/x HTTP/1.1" gives GET
    // and /api/x.
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (lineEnd != std::string::npos && lineEnd < head.size())
    {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            request.headers[lower(line.substr(0, colon))] =
                line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // A client that sent Expect waits for 100 Continue before it sends the body, so this must come
    // before the body is read.
    if (request.headers.count("expect") != 0)
        RawHttpServer::sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    const std::size_t length =
        request.headers.count("content-length") != 0 ? std::stoul(request.headers["content-length"]) : 0;
    // Body bytes that arrived in the same reads as the header are kept, and reading goes on until
    // Content-Length bytes are present.
    request.body = data.substr(headerEnd + 4);
    while (request.body.size() < length)
    {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return false;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}
} // namespace

RawHttpServer::RawHttpServer(Behaviour b) : behaviour(std::move(b))
{
    listenFd = listenOnLoopback(boundPort);
    acceptor = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer()
{
    stopping = true;
    ::shutdown(listenFd, SHUT_RDWR);
    acceptor.join();
    ::close(listenFd);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int fd : openFds)
            ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections);
    }
    for (auto& t : threads)
        t.join();
}

std::vector<RecordedRequest> RawHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

void RawHttpServer::acceptLoop()
{
    while (!stopping)
    {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        // Checked again under the lock so that no connection thread is added after the destructor
        // has taken the list to join.
        if (stopping)
        {
            ::close(fd);
            return;
        }
        openFds.push_back(fd);
        // The fd is registered before its thread starts, so the destructor can shut it down even
        // if serve has not run yet.
        connections.emplace_back([this, fd] { serve(fd); });
    }
}

void RawHttpServer::serve(int fd)
{
    RecordedRequest request;
    if (readRequest(fd, request))
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The request is recorded before the behaviour runs, so a test sees it even while a
            // behaviour is still holding the connection.
            recorded.push_back(request);
        }
        behaviour(fd, request, stopping);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The fd leaves the list under the lock before it is closed, so the destructor never shuts
    // down a number that the system has already given to another socket.
    openFds.erase(std::remove(openFds.begin(), openFds.end(), fd), openFds.end());
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool RawHttpServer::sendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        // MSG_NOSIGNAL turns a peer that has gone into an error return here instead of a SIGPIPE
        // for the whole process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

void RawHttpServer::respond(int fd, int status, const std::string& body, const std::string& contentType,
                            const std::string& extraHeaders)
{
    // The reason phrase is always "Answer"; extraHeaders must end each header with CRLF.
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: " + contentType +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                    extraHeaders + "\r\n" + body);
}

RawHttpServer::Behaviour RawHttpServer::answering(int status, const std::string& body)
{
    return [status, body](int fd, const RecordedRequest&, const std::atomic<bool>&)
    { respond(fd, status, body); };
}

// Binds a free port and closes it at once, so nothing listens on the returned port when this
// returns.
int RawHttpServer::closedPort()
{
    int port = 0;
    const int fd = listenOnLoopback(port);
    ::close(fd);
    return port;
}
} // namespace tovanel::testsupport
