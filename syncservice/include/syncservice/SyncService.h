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
    /** A file keeps accounts and documents between runs; it is made (with its -wal and -shm files
        and the code key file "<file>.codekey") readable by its owner only. */
    std::string databasePath = ":memory:";
    std::int64_t codeLifetimeMs = 10 * 60 * 1000;
    int codeAttempts = 5; // wrong guesses that end one code
    std::int64_t tokenLifetimeMs = 30LL * 24 * 3600 * 1000;
    int passwordIterations = 310000; // PBKDF2-HMAC-SHA256
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    /** The program refuses an answer longer than this (and one nested deeper than
        maxDocumentDepth), so no document is stored whose pull would be. */
    std::size_t maxAnswerBytes = 32 * 1024 * 1024;
    int maxDocumentDepth = 64;

    // Per e-mail address (compared without regard to ASCII case), within codeWindowMs: codes sent,
    // and wrong codes guessed over all its codes; a new code does not renew the guesses.
    std::int64_t codeWindowMs = 60 * 60 * 1000;
    int codesPerAddress = 5;
    int wrongCodesPerAddress = 10;
    // Per client (network) address, within clientWindowMs: codes asked for and password logins.
    std::int64_t clientWindowMs = 10 * 60 * 1000;
    int codesPerClient = 20;
    int passwordLoginsPerClient = 20;

    // Connections: server threads, connections one client address may hold, and time limits.
    int serverThreads = 32;
    int connectionsPerClient = 8;
    int headerTimeoutMs = 10000; // the request line and headers, from the request's start
    int readTimeoutMs = 5000;    // silence within a body, or between two requests on one connection
    int bodyTimeoutMs = 60000;   // a whole body
    int writeTimeoutMs = 60000;  // a whole answer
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
    /** The last code "sent" to this e-mail address, in any case (tests read it here). */
    std::optional<std::string> lastCode(const std::string& email) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace syncservice
