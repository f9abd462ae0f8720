#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tovanel
{
/** The outcome of one call to the sync service. `body` holds the raw answer, which may carry the
    user's library: never print or log it. */
struct SyncResult
{
    struct User
    {
        std::string id;
        std::string email;
        std::string nickname;
        std::string avatarUrl;
    };

    bool ok = false;     // HTTP 200 to 299 and a service code of 0 or 200
    int httpStatus = 0;  // 0 when no HTTP answer came
    int code = 0;        // the answer's integer "code", else the HTTP status; 0 without a JSON object
    std::string message; // never empty on failure; safe to show (bounded, no control characters)
    std::string token;   // the answer's "token" when it is a string
    juce::int64 expiresAt = 0;
    User user;
    bool hasPassword = false;
    juce::String body; // the raw answer text
    juce::int64 updatedAt = 0;
};

/** Receives the result of one operation, at most once, on the message thread. */
using SyncCallback = std::function<void(SyncResult)>;

/** The client of the account and sync web service. Every operation is called on the message thread,
    returns at once and runs one request on a worker thread of its own; the result comes back to the
    callback on the message thread.

    Safety: the base URL must be HTTPS (plain HTTP only to a loopback host) or every request fails
    without connecting; redirects are not followed; answers are bounded in size and nesting; a
    token that is not a valid bearer token is never sent or stored. Only one request of a kind
    (method and path) is in flight at a time: a second one waits for the first to finish, so pushes
    reach the service in the order they were made. A request carries the token held when it was
    asked for, even when it waits behind another: one asked for under a login never goes out under
    a later one.

    Shutdown: the destructor does not wait. A worker works on copies; a result that arrives after
    the client is gone, or while the program quits, is dropped and its callback never runs. Before
    JUCE shuts down, closeAllRequests() is called once: from then on no request thread touches
    JUCE. */
class SyncClient
{
  public:
    /** One HTTP exchange: method, path below the base URL, JSON body, whether the token goes along. */
    struct Request
    {
        std::string method;
        std::string path;
        std::string body;
        bool auth = false;
    };

    /** The connection time-out of every request. */
    static constexpr int defaultConnectionTimeoutMs = 15000;
    /** Largest answer read; a longer one fails with "response too large". */
    static constexpr int maxResponseBytes = 32 * 1024 * 1024;

    /** Message thread. The time-out is a parameter for tests only. */
    explicit SyncClient(const juce::String& baseUrl, int connectionTimeoutMs = defaultConnectionTimeoutMs);
    /** Message thread. Requests still running are abandoned: their results are dropped. */
    ~SyncClient();

    SyncClient(const SyncClient&) = delete;
    SyncClient& operator=(const SyncClient&) = delete;

    void sendCode(const std::string& email, SyncCallback callback);
    /** Keeps the answer's token on success. */
    void verifyCode(const std::string& email, const std::string& code, const std::string& nickname,
                    SyncCallback callback);
    /** Keeps the answer's token on success. */
    void passwordLogin(const std::string& email, const std::string& password, SyncCallback callback);
    void resetPassword(const std::string& email, const std::string& code, const std::string& newPassword,
                       const std::string& confirmPassword, SyncCallback callback);
    void setPassword(const std::string& currentPassword, const std::string& newPassword,
                     const std::string& confirmPassword, SyncCallback callback);
    void passwordStatus(SyncCallback callback);
    void fetchMe(SyncCallback callback);
    /** Revokes the token held now: it is copied at this call, so a logout that waits behind another
        still sends its own. Whatever the answer, that token is dropped from the client; a token got
        by a login made since stays. */
    void logout(SyncCallback callback);
    void updateNickname(const std::string& nickname, SyncCallback callback);
    void pullLibrary(SyncCallback callback);
    void pushLibrary(const juce::String& libraryJson, SyncCallback callback);
    void pullSettings(SyncCallback callback);
    void pushSettings(const juce::String& settingsJson, SyncCallback callback);

    /** The blocking exchange with this client's base URL and token. Any thread that owns the client
        for the call's length (the workers use copies instead). */
    SyncResult performRequest(const Request& request) const;
    /** An answer (text and HTTP status) as a result. Uses no client state. */
    static SyncResult parseResponse(const juce::String& text, int status);

    /** True for an https:// URL with a host, or an http:// URL whose host is a loopback address;
        never with user information ("user@host"). */
    static bool isAllowedBaseUrl(const juce::String& url);
    /** True for a bearer token of the characters RFC 6750 allows (letters, digits, "-._~+/", then
        "=" padding), 1 to 4096 of them. */
    static bool isValidToken(const std::string& token);

    /** Request threads still running, of every client. Any thread (shutdown checks and tests). */
    static int workersRunning();

    /** How long closeAllRequests() waits by default: a request blocked on the network must not hold
        up the quit for long. */
    static constexpr int closingWaitMs = 2000;
    /** Ends the requests of every client for good; called once, before JUCE shuts down (the
        application's shutdown, the test mains). From here on no request starts and no result is
        posted to the message thread; results already posted are delivered only if the loop runs
        again. Waits up to `waitMs` for running request threads to end; one still blocked on the
        network after that ends by itself later without touching JUCE's message queue. True when
        none was left running. */
    static bool closeAllRequests(int waitMs = closingWaitMs);

    /** Base address of the service; normally ends in "/api/". */
    const juce::String baseUrl;
    /** Bearer token; empty when no one is logged in. Message thread only (each request copies it
        when it is asked for). */
    std::string token;

  private:
    struct Shared;
    struct Job;
    struct Answer;

    void runRequest(Request request, SyncCallback callback);
    void startJob(Job job);
    static void deliver(const std::weak_ptr<Shared>& shared, const std::string& kind, SyncResult result);
    static SyncResult exchange(const Request& request, const juce::String& baseUrl, const std::string& token,
                               int connectionTimeoutMs);
    // The network half of exchange(): the answer's bytes and status, or the failure met on the way.
    static Answer fetch(const Request& request, const juce::String& baseUrl, const std::string& token,
                        int connectionTimeoutMs);
    // The reading half: the answer as a result.
    static SyncResult readAnswer(Answer answer);
    // Keeps a login answer's token (refusing one that is not a valid bearer token).
    SyncCallback keepingToken(SyncCallback callback);

    const int connectionTimeoutMs;
    const bool baseUrlAllowed;
    std::shared_ptr<Shared> shared;
};

/** A JSON object text from pairs of a key (written verbatim) and a value that is already JSON text;
    no spaces. An empty list gives "{}". */
std::string jsonObjectText(const std::vector<std::pair<std::string, std::string>>& pairs);
/** The UTF-8 text as a JSON string literal, through JUCE's writer. */
std::string jsonQuote(const std::string& text);
} // namespace tovanel
