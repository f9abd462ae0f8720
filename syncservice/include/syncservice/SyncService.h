#pragma once

// A stand-in for the account and sync web service, for tests and local use: plain HTTP on one
// address, SQLite storage. See README.md for what it promises.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace syncservice
{
struct Options
{
    std::string address = "127.0.0.1";
    int port = 0;                          // 0 picks a free port
    std::string databasePath = ":memory:"; // a file keeps accounts and documents between runs
    std::int64_t codeLifetimeMs = 10 * 60 * 1000;
    int codeAttempts = 5;
    std::int64_t tokenLifetimeMs = 30LL * 24 * 3600 * 1000;
    int passwordIterations = 310000; // PBKDF2-HMAC-SHA256
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    /** "Sends" an e-mail code. Default: one line on standard output
        ("sync service: code for <email>: <code>"). Called on a server thread. */
    std::function<void(const std::string& email, const std::string& code)> sendCode;
    /** Milliseconds since the epoch. Default: the system clock. Tests move time forward with it. */
    std::function<std::int64_t()> clockMs;
    /** Called once for every request answered, with its method and path. Called on a server thread.
        Tests count requests with it. */
    std::function<void(const std::string& method, const std::string& path)> onRequest;
};

class SyncService
{
  public:
    explicit SyncService(Options options);
    /** Stops the server and waits for its threads. */
    ~SyncService();

    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    /** Opens the database and starts serving on a thread of its own. False with a reason. */
    bool start(std::string& error);
    /** Stops serving and waits for the server thread. Safe to call twice. */
    void stop();

    int port() const;
    /** "http://<address>:<port>/api/". */
    std::string baseUrl() const;
    /** The last code "sent" to this e-mail address (tests read it here). */
    std::optional<std::string> lastCode(const std::string& email) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace syncservice
