#include "tovanel/SyncClient.h"

#include "tovanel/JsonSafety.h"
#include "tovanel/Utf8Text.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace tovanel
{
namespace
{
// Longest server message passed on to the user, in characters.
constexpr int maxMessageChars = 200;

SyncResult failure(const std::string& message, int httpStatus = 0, int code = 0)
{
    SyncResult r;
    r.httpStatus = httpStatus;
    r.code = code;
    r.message = message;
    return r;
}

bool isControlOrDirection(juce::juce_wchar c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// A server text as the user may see it: control and direction characters become spaces, and it is
// cut to a bounded length.
std::string safeMessage(const juce::String& raw)
{
    const juce::String joined = joinSurrogatePairs(raw);
    juce::String cleaned;
    int count = 0;
    for (auto p = joined.getCharPointer(); !p.isEmpty(); ++count)
    {
        const juce::juce_wchar c = p.getAndAdvance();
        if (count == maxMessageChars)
        {
            cleaned += juce::String::fromUTF8("\xe2\x80\xa6"); // an ellipsis
            break;
        }
        cleaned += isControlOrDirection(c) ? static_cast<juce::juce_wchar>(' ') : c;
    }
    return cleaned.trim().toStdString();
}

bool isLoopbackHost(const juce::String& host)
{
    if (host.equalsIgnoreCase("localhost") || host == "[::1]")
        return true;
    juce::StringArray parts;
    parts.addTokens(host, ".", "");
    if (parts.size() != 4 || parts[0] != "127")
        return false;
    for (const juce::String& part : parts)
        if (part.isEmpty() || part.length() > 3 || !part.containsOnly("0123456789") ||
            part.getIntValue() > 255)
            return false;
    return true;
}

std::string quotedPairs(std::initializer_list<std::pair<const char*, const std::string*>> pairs)
{
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& [key, value] : pairs)
        if (value != nullptr)
            list.emplace_back(key, jsonQuote(*value));
    return jsonObjectText(list);
}
} // namespace

//==================================================================================================

std::string jsonObjectText(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : pairs)
    {
        if (!first)
            text += ',';
        first = false;
        text += '"';
        text += key;
        text += "\":";
        text += value;
    }
    text += '}';
    return text;
}

std::string jsonQuote(const std::string& text)
{
    const juce::var value(textFromUtf8(text));
    return writeJsonText(value, false).toStdString();
}

//==================================================================================================

namespace
{
// The request threads of every client. Never destroyed: a thread that outlives the wait at shutdown
// still finds this lock whole when it ends, even while the process exits.
struct Workers
{
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
    // Set once under the lock; read without it only to skip work that is dropped anyway.
    std::atomic<bool> closed{false};
};

Workers& workers()
{
    static Workers* const all = new Workers();
    return *all;
}

std::string kindOf(const SyncClient::Request& request)
{
    return request.method + " " + request.path;
}
} // namespace

// The client's bookkeeping on the message thread: the callback of the request in flight of each
// kind, and the requests waiting for one of their kind to finish. Owned by the client alone, so
// the callbacks die with it, on the message thread; results find it through a weak pointer.
struct SyncClient::Shared
{
    SyncClient* client = nullptr; // null once the client is going
    std::map<std::string, SyncCallback> inFlight;
    std::map<std::string, std::deque<Job>> waiting;
};

struct SyncClient::Job
{
    Request request;
    std::string token; // copied when the operation was called
    SyncCallback callback;
};

// What came back over the network, before it is read.
struct SyncClient::Answer
{
    std::optional<SyncResult> failure;
    juce::MemoryBlock bytes;
    int status = 0;
};

SyncClient::SyncClient(const juce::String& url, int timeoutMs)
    : baseUrl(url), connectionTimeoutMs(timeoutMs), baseUrlAllowed(isAllowedBaseUrl(url)),
      shared(std::make_shared<Shared>())
{
    shared->client = this;
}

SyncClient::~SyncClient()
{
    // A callback running now (the one that destroys the client) holds `shared` until it returns.
    shared->client = nullptr;
}

void SyncClient::runRequest(Request request, SyncCallback callback)
{
    Job job;
    // The login of this moment: a request that waits is still sent under the login it was asked
    // for, never under one made since.
    if (request.auth)
        job.token = token;
    job.request = std::move(request);
    job.callback = std::move(callback);

    const std::string kind = kindOf(job.request);
    if (shared->inFlight.count(kind) != 0 || shared->waiting.count(kind) != 0)
    {
        shared->waiting[kind].push_back(std::move(job));
        return;
    }
    startJob(std::move(job));
}

void SyncClient::startJob(Job job)
{
    const std::string kind = kindOf(job.request);
    shared->inFlight[kind] = std::move(job.callback);
    const std::weak_ptr<Shared> owner = shared;

    // Any thread. Under the workers' lock, so that closing cannot begin between the check and the
    // post; once closed, JUCE may be shutting down and the result is dropped.
    const auto post = [owner, kind](SyncResult result)
    {
        Workers& all = workers();
        const std::lock_guard<std::mutex> lock(all.lock);
        if (all.closed)
            return;
        // Refused while the program quits: the result is dropped with the call.
        juce::MessageManager::callAsync([owner, kind, r = std::move(result)]() mutable
                                        { deliver(owner, kind, std::move(r)); });
    };

    if (!baseUrlAllowed)
    {
        post(failure("refusing an insecure sync address (HTTPS required)"));
        return;
    }
    Workers& all = workers();
    {
        const std::lock_guard<std::mutex> lock(all.lock);
        if (all.closed)
            return;
        ++all.running;
    }
    const auto ended = []
    {
        Workers& all = workers();
        const std::lock_guard<std::mutex> lock(all.lock);
        --all.running;
        all.ended.notify_all();
    };
    try
    {
        std::thread(
            [post, ended, request = std::move(job.request), bearer = std::move(job.token), base = baseUrl,
             timeoutMs = connectionTimeoutMs]
            {
                Answer answer = fetch(request, base, bearer, timeoutMs);
                // Reading it uses JUCE's string pool, which may be gone once the requests are closed.
                if (!workers().closed)
                    post(readAnswer(std::move(answer)));
                ended();
            })
            .detach();
    }
    catch (const std::system_error&)
    {
        ended();
        post(failure("cannot start a request thread"));
    }
}

void SyncClient::deliver(const std::weak_ptr<Shared>& owner, const std::string& kind, SyncResult result)
{
    const std::shared_ptr<Shared> shared = owner.lock();
    if (shared == nullptr || shared->client == nullptr)
        return;
    const auto request = shared->inFlight.find(kind);
    if (request == shared->inFlight.end())
        return;
    const SyncCallback callback = std::move(request->second);
    shared->inFlight.erase(request);

    if (callback)
        callback(std::move(result)); // may destroy the client

    if (shared->client == nullptr || shared->inFlight.count(kind) != 0)
        return;
    const auto queue = shared->waiting.find(kind);
    if (queue == shared->waiting.end())
        return;
    Job next = std::move(queue->second.front());
    queue->second.pop_front();
    if (queue->second.empty())
        shared->waiting.erase(queue);
    shared->client->startJob(std::move(next));
}

SyncCallback SyncClient::keepingToken(SyncCallback callback)
{
    return [this, callback = std::move(callback)](SyncResult result)
    {
        if (result.ok && !result.token.empty())
        {
            if (isValidToken(result.token))
                token = result.token;
            else
            {
                // A token that could break the request header is never kept or handed on.
                result.ok = false;
                result.token.clear();
                result.message = "invalid token in the login answer";
            }
        }
        callback(std::move(result));
    };
}

//==================================================================================================
// Operations

void SyncClient::sendCode(const std::string& email, SyncCallback callback)
{
    runRequest({"POST", "auth/send-code", quotedPairs({{"email", &email}}), false}, std::move(callback));
}

void SyncClient::verifyCode(const std::string& email, const std::string& code, const std::string& nickname,
                            SyncCallback callback)
{
    runRequest(
        {"POST", "auth/verify",
         quotedPairs(
             {{"email", &email}, {"code", &code}, {"nickname", nickname.empty() ? nullptr : &nickname}}),
         false},
        keepingToken(std::move(callback)));
}

void SyncClient::passwordLogin(const std::string& email, const std::string& password, SyncCallback callback)
{
    runRequest(
        {"POST", "auth/password-login", quotedPairs({{"email", &email}, {"password", &password}}), false},
        keepingToken(std::move(callback)));
}

void SyncClient::resetPassword(const std::string& email, const std::string& code,
                               const std::string& newPassword, const std::string& confirmPassword,
                               SyncCallback callback)
{
    runRequest({"POST", "auth/password-reset",
                quotedPairs({{"email", &email},
                             {"code", &code},
                             {"newPassword", &newPassword},
                             {"confirmPassword", &confirmPassword}}),
                false},
               std::move(callback));
}

void SyncClient::setPassword(const std::string& currentPassword, const std::string& newPassword,
                             const std::string& confirmPassword, SyncCallback callback)
{
    runRequest({"POST", "auth/password-set",
                quotedPairs({{"currentPassword", currentPassword.empty() ? nullptr : &currentPassword},
                             {"newPassword", &newPassword},
                             {"confirmPassword", &confirmPassword}}),
                true},
               std::move(callback));
}

void SyncClient::passwordStatus(SyncCallback callback)
{
    runRequest({"GET", "auth/password-status", {}, true}, std::move(callback));
}

void SyncClient::fetchMe(SyncCallback callback)
{
    runRequest({"GET", "auth/me", {}, true}, std::move(callback));
}

void SyncClient::logout(SyncCallback callback)
{
    // Like every request, it carries the token of this moment: a logout that waits behind another
    // one still revokes its own login.
    std::string revoked = token;
    runRequest({"POST", "auth/logout", "{}", true},
               [this, revoked, callback = std::move(callback)](SyncResult result)
               {
                   // A token got by a login made since is not this logout's to drop.
                   if (token == revoked)
                       token.clear();
                   callback(std::move(result));
               });
}

void SyncClient::updateNickname(const std::string& nickname, SyncCallback callback)
{
    runRequest({"PATCH", "auth/profile", quotedPairs({{"nickname", &nickname}}), true}, std::move(callback));
}

void SyncClient::pullLibrary(SyncCallback callback)
{
    runRequest({"GET", "library", {}, true}, std::move(callback));
}

void SyncClient::pushLibrary(const juce::String& libraryJson, SyncCallback callback)
{
    runRequest({"POST", "library", libraryJson.toStdString(), true}, std::move(callback));
}

void SyncClient::pullSettings(SyncCallback callback)
{
    runRequest({"GET", "settings", {}, true}, std::move(callback));
}

void SyncClient::pushSettings(const juce::String& settingsJson, SyncCallback callback)
{
    runRequest({"POST", "settings", jsonObjectText({{"settings", settingsJson.toStdString()}}), true},
               std::move(callback));
}

//==================================================================================================
// The exchange

int SyncClient::workersRunning()
{
    Workers& all = workers();
    const std::lock_guard<std::mutex> lock(all.lock);
    return all.running;
}

bool SyncClient::closeAllRequests(int waitMs)
{
    Workers& all = workers();
    std::unique_lock<std::mutex> lock(all.lock);
    all.closed = true;
    return all.ended.wait_for(lock, std::chrono::milliseconds(juce::jmax(0, waitMs)),
                              [&all] { return all.running == 0; });
}

bool SyncClient::isAllowedBaseUrl(const juce::String& url)
{
    if (url.containsAnyOf(" \t\r\n") || url.containsChar(0x7f))
        return false;
    bool secure = false;
    juce::String rest;
    if (url.startsWithIgnoreCase("https://"))
    {
        secure = true;
        rest = url.substring(8);
    }
    else if (url.startsWithIgnoreCase("http://"))
        rest = url.substring(7);
    else
        return false;

    const int end = rest.indexOfAnyOf("/?#");
    const juce::String authority = end < 0 ? rest : rest.substring(0, end);
    if (authority.isEmpty() || authority.containsChar('@'))
        return false;
    const juce::String host = authority.startsWithChar('[')
                                  ? authority.upToFirstOccurrenceOf("]", true, false)
                                  : authority.upToFirstOccurrenceOf(":", false, false);
    if (host.isEmpty())
        return false;
    return secure || isLoopbackHost(host);
}

bool SyncClient::isValidToken(const std::string& value)
{
    if (value.empty() || value.size() > 4096)
        return false;
    std::size_t i = 0;
    for (; i < value.size(); ++i)
    {
        const char c = value[i];
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
        if (!allowed)
            break;
    }
    if (i == 0)
        return false;
    for (; i < value.size(); ++i)
        if (value[i] != '=')
            return false;
    return true;
}

SyncResult SyncClient::performRequest(const Request& request) const
{
    if (!baseUrlAllowed)
        return failure("refusing an insecure sync address (HTTPS required)");
    return exchange(request, baseUrl, request.auth ? token : std::string(), connectionTimeoutMs);
}

SyncResult SyncClient::exchange(const Request& request, const juce::String& base, const std::string& bearer,
                                int timeoutMs)
{
    return readAnswer(fetch(request, base, bearer, timeoutMs));
}

SyncClient::Answer SyncClient::fetch(const Request& request, const juce::String& base,
                                     const std::string& bearer, int timeoutMs)
{
    const auto failed = [](const std::string& message, int httpStatus = 0, int code = 0)
    {
        Answer answer;
        answer.failure = failure(message, httpStatus, code);
        return answer;
    };
    if (!bearer.empty() && !isValidToken(bearer))
        // A stored token that could break the header is never sent; the login is as good as expired.
        return failed("invalid login token", 0, 401);

    juce::String address = base;
    if (!address.endsWithChar('/'))
        address << "/";
    address << textFromUtf8(request.path);
    juce::URL url(address);

    juce::String headers = "Content-Type: application/json\r\n";
    if (!bearer.empty())
        headers << "Authorization: Bearer " << textFromUtf8(bearer) << "\r\n";

    int status = 0;
    const auto options = juce::URL::InputStreamOptions(juce::URL::ParameterHandling::inAddress)
                             .withExtraHeaders(headers)
                             .withConnectionTimeoutMs(timeoutMs)
                             .withHttpRequestCmd(juce::String(request.method))
                             .withStatusCode(&status)
                             // A redirected POST would come back as a GET that "succeeds" with
                             // nothing stored.
                             .withNumRedirectsToFollow(0);
    if (request.method == "POST" || request.method == "PATCH")
        url = url.withPOSTData(textFromUtf8(request.body));

    std::unique_ptr<juce::InputStream> stream = url.createInputStream(options);
    if (stream == nullptr)
        // With a status, an answer began and broke off (for instance cut short by the server).
        return failed(status != 0 ? "incomplete response" : "network unreachable (offline?)", status);

    // An answer that announces more than the limit is refused before a byte of it is read.
    if (auto* web = dynamic_cast<juce::WebInputStream*>(stream.get());
        web != nullptr && web->getTotalLength() > static_cast<juce::int64>(maxResponseBytes))
        return failed("response too large", status);

    Answer answer;
    juce::MemoryBlock& data = answer.bytes;
    char buffer[65536];
    for (;;)
    {
        const int got = stream->read(buffer, static_cast<int>(sizeof(buffer)));
        if (got <= 0)
            break;
        if (data.getSize() + static_cast<std::size_t>(got) > static_cast<std::size_t>(maxResponseBytes))
            return failed("response too large", status);
        data.append(buffer, static_cast<std::size_t>(got));
    }
    if (auto* web = dynamic_cast<juce::WebInputStream*>(stream.get()))
    {
        const juce::int64 announced = web->getTotalLength();
        if (web->isError() || (announced >= 0 && announced != static_cast<juce::int64>(data.getSize())))
            return failed("incomplete response", status);
    }
    answer.status = status;
    return answer;
}

SyncResult SyncClient::readAnswer(Answer answer)
{
    if (answer.failure.has_value())
        return std::move(*answer.failure);
    const auto* bytes = static_cast<const char*>(answer.bytes.getData());
    const std::size_t size = answer.bytes.getSize();
    if (!isWellFormedUtf8(bytes, size))
        return failure("bad JSON response", answer.status);
    return parseResponse(textFromUtf8(bytes, size), answer.status);
}

SyncResult SyncClient::parseResponse(const juce::String& text, int status)
{
    SyncResult r;
    r.httpStatus = status;
    r.body = text;
    if (text.isEmpty())
    {
        r.message = "empty response";
        return r;
    }
    const juce::var root = parseOutsideJson(text);
    const juce::DynamicObject* object = root.getDynamicObject();
    if (object == nullptr)
    {
        r.message = "bad JSON response";
        return r;
    }
    const auto get = [object](const char* key) { return object->getProperty(juce::Identifier(key)); };

    const juce::var code = get("code");
    r.code = code.isInt() ? static_cast<int>(code) : status;
    const juce::var message = get("message");
    r.message = message.isVoid() ? std::string() : safeMessage(message.toString());
    r.ok = status >= 200 && status <= 299 && (r.code == 200 || r.code == 0);
    if (r.message.empty())
        r.message = r.ok ? "OK" : "HTTP " + std::to_string(status);

    const juce::var token = get("token");
    if (token.isString())
        r.token = token.toString().toStdString();
    r.expiresAt = jsonInt64(get("expiresAt"));
    r.updatedAt = jsonInt64(get("updatedAt"));
    const juce::var hasPassword = get("hasPassword");
    if (hasPassword.isBool())
        r.hasPassword = static_cast<bool>(hasPassword);
    if (const juce::DynamicObject* user = get("user").getDynamicObject())
    {
        r.user.id = outsideText(user->getProperty("id"));
        r.user.email = outsideText(user->getProperty("email"));
        r.user.nickname = outsideText(user->getProperty("nickname"));
        r.user.avatarUrl = outsideText(user->getProperty("avatarUrl"));
    }
    return r;
}
} // namespace tovanel
