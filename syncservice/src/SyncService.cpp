#include "syncservice/SyncService.h"

#include "sarvel/json.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace syncservice
{
namespace
{
using Bytes = std::vector<unsigned char>;

Bytes randomBytes(std::size_t count)
{
    Bytes bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

Bytes sha256(const std::string& text)
{
    Bytes digest(32);
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

Bytes pbkdf2(const std::string& password, const Bytes& salt, int iterations)
{
    Bytes key(32);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(key.size()),
                      key.data());
    return key;
}

bool sameBytes(const Bytes& a, const Bytes& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64Url(const Bytes& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes)
    {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 6)
        {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 0x3f];
        }
    }
    if (bits > 0)
        out += alphabet[(buffer << (6 - bits)) & 0x3f];
    return out;
}

std::string sixDigitCode()
{
    // Rejection sampling keeps every code equally likely.
    for (;;)
    {
        const Bytes b = randomBytes(4);
        const std::uint32_t v =
            (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
        if (v < 4294000000u) // a multiple of 1,000,000
        {
            char text[8];
            std::snprintf(text, sizeof(text), "%06u", v % 1000000u);
            return text;
        }
    }
}

std::string quote(const std::string& text)
{
    std::string out;
    sarvel::escapeJsonString(text, out);
    return out;
}

// A JSON object from pairs whose values are JSON text already.
std::string object(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i)
    {
        if (i > 0)
            out += ',';
        out += quote(members[i].first);
        out += ':';
        out += members[i].second;
    }
    return out + "}";
}

bool hasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

bool validEmail(const std::string& email)
{
    const auto at = email.find('@');
    return !email.empty() && email.size() <= 254 && at != std::string::npos && at > 0 &&
           at + 1 < email.size() && !hasControlCharacter(email) && email.find(' ') == std::string::npos;
}

// An answer the service refuses with; "code" repeats the HTTP status.
struct Refusal
{
    int status;
    std::string message;
};

// One prepared statement, finalised on scope exit. Values are bound, never spliced into SQL.
class Statement
{
  public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, const std::string& text)
    {
        sqlite3_bind_text(stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, const Bytes& blob)
    {
        sqlite3_bind_blob(stmt, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, std::int64_t value)
    {
        sqlite3_bind_int64(stmt, i, value);
        return *this;
    }
    /** True when a row came. */
    bool step()
    {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt)));
        return false;
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(stmt, column); }
    std::string text(int column)
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return p == nullptr ? std::string()
                            : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    Bytes blob(int column)
    {
        const void* p = sqlite3_column_blob(stmt, column);
        const int size = sqlite3_column_bytes(stmt, column);
        Bytes bytes(p == nullptr || size <= 0 ? 0u : static_cast<std::size_t>(size));
        if (!bytes.empty())
            std::memcpy(bytes.data(), p, bytes.size());
        return bytes;
    }

  private:
    sqlite3_stmt* stmt = nullptr;
};

struct Account
{
    std::int64_t id = 0;
    std::string email;
    std::string nickname;
    bool hasPassword = false;
};

std::string userObject(const Account& a)
{
    return object({{"id", quote(std::to_string(a.id))},
                   {"email", quote(a.email)},
                   {"nickname", quote(a.nickname)},
                   {"avatarUrl", quote("")}});
}
} // namespace

struct SyncService::Impl
{
    Options options;
    httplib::Server server;
    std::thread thread;
    int boundPort = 0;
    sqlite3* db = nullptr;
    std::mutex dbMutex; // one statement sequence at a time: every answer sees whole documents
    mutable std::mutex codesMutex;
    std::map<std::string, std::string> lastCodes;

    std::int64_t now() const
    {
        if (options.clockMs)
            return options.clockMs();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    void exec(const char* sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
        {
            const std::string text = error != nullptr ? error : "sqlite error";
            sqlite3_free(error);
            throw std::runtime_error(text);
        }
    }

    void openDatabase()
    {
        if (sqlite3_open_v2(options.databasePath.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error(db != nullptr ? sqlite3_errmsg(db) : "cannot open database");
        exec("PRAGMA journal_mode=WAL;"
             "PRAGMA foreign_keys=ON;"
             "CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE,"
             " nickname TEXT NOT NULL, password_salt BLOB, password_hash BLOB, password_iterations INTEGER);"
             "CREATE TABLE IF NOT EXISTS codes(email TEXT PRIMARY KEY, code_hash BLOB NOT NULL,"
             " expires_ms INTEGER NOT NULL, attempts INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS tokens(token_hash BLOB PRIMARY KEY,"
             " account_id INTEGER NOT NULL REFERENCES accounts(id), expires_ms INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS documents(account_id INTEGER NOT NULL REFERENCES accounts(id),"
             " kind TEXT NOT NULL, body TEXT NOT NULL, updated_ms INTEGER NOT NULL, PRIMARY KEY(account_id, "
             "kind));");
    }

    //----------------------------------------------------------------------------------------------
    // Accounts, codes and tokens (dbMutex held)

    std::optional<Account> accountByEmail(const std::string& email)
    {
        Statement s(db,
                    "SELECT id, email, nickname, password_hash IS NOT NULL FROM accounts WHERE email = ?");
        s.bind(1, email);
        if (!s.step())
            return std::nullopt;
        return Account{s.integer(0), s.text(1), s.text(2), s.integer(3) != 0};
    }

    std::optional<Account> accountById(std::int64_t id)
    {
        Statement s(db, "SELECT id, email, nickname, password_hash IS NOT NULL FROM accounts WHERE id = ?");
        s.bind(1, id);
        if (!s.step())
            return std::nullopt;
        return Account{s.integer(0), s.text(1), s.text(2), s.integer(3) != 0};
    }

    // Checks a code; a wrong one counts an attempt, and the last allowed attempt ends the code.
    std::optional<Refusal> consumeCode(const std::string& email, const std::string& code)
    {
        Statement s(db, "SELECT code_hash, expires_ms, attempts FROM codes WHERE email = ?");
        s.bind(1, email);
        if (!s.step())
            return Refusal{400, "no code was sent to this address, or it is used up"};
        const Bytes stored = s.blob(0);
        const std::int64_t expires = s.integer(1);
        const std::int64_t attempts = s.integer(2);
        if (expires <= now())
        {
            Statement(db, "DELETE FROM codes WHERE email = ?").bind(1, email).step();
            return Refusal{400, "the code has expired"};
        }
        if (attempts >= options.codeAttempts)
            return Refusal{429, "too many wrong codes; ask for a new one"};
        if (!sameBytes(stored, sha256(email + "\n" + code)))
        {
            Statement(db, "UPDATE codes SET attempts = attempts + 1 WHERE email = ?").bind(1, email).step();
            return Refusal{400, "wrong code"};
        }
        Statement(db, "DELETE FROM codes WHERE email = ?").bind(1, email).step();
        return std::nullopt;
    }

    std::string issueToken(std::int64_t accountId, std::int64_t& expiresAt)
    {
        const std::string token = base64Url(randomBytes(32));
        expiresAt = now() + options.tokenLifetimeMs;
        Statement(db, "INSERT INTO tokens(token_hash, account_id, expires_ms) VALUES(?, ?, ?)")
            .bind(1, sha256(token))
            .bind(2, accountId)
            .bind(3, expiresAt)
            .step();
        return token;
    }

    std::string loginAnswer(const Account& account)
    {
        std::int64_t expiresAt = 0;
        const std::string token = issueToken(account.id, expiresAt);
        return object({{"code", "0"},
                       {"message", quote("OK")},
                       {"token", quote(token)},
                       {"expiresAt", std::to_string(expiresAt)},
                       {"user", userObject(account)}});
    }

    void storePassword(std::int64_t accountId, const std::string& password)
    {
        const Bytes salt = randomBytes(16);
        Statement(
            db,
            "UPDATE accounts SET password_salt = ?, password_hash = ?, password_iterations = ? WHERE id = ?")
            .bind(1, salt)
            .bind(2, pbkdf2(password, salt, options.passwordIterations))
            .bind(3, static_cast<std::int64_t>(options.passwordIterations))
            .bind(4, accountId)
            .step();
    }

    bool passwordMatches(std::int64_t accountId, const std::string& password)
    {
        Statement s(db,
                    "SELECT password_salt, password_hash, password_iterations FROM accounts WHERE id = ?");
        s.bind(1, accountId);
        if (!s.step() || s.blob(1).empty())
        {
            // The same work as a real check, so the answer's timing tells nothing.
            pbkdf2(password, Bytes(16, 0), options.passwordIterations);
            return false;
        }
        return sameBytes(s.blob(1), pbkdf2(password, s.blob(0), static_cast<int>(s.integer(2))));
    }

    std::optional<Account> accountForToken(const httplib::Request& req)
    {
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (header.compare(0, prefix.size(), prefix) != 0 || header.size() == prefix.size())
            return std::nullopt;
        Statement s(db, "SELECT account_id FROM tokens WHERE token_hash = ? AND expires_ms > ?");
        s.bind(1, sha256(header.substr(prefix.size()))).bind(2, now());
        if (!s.step())
            return std::nullopt;
        return accountById(s.integer(0));
    }

    std::int64_t storeDocument(std::int64_t accountId, const std::string& kind, const std::string& body)
    {
        // "updatedAt" grows strictly with every store, even within one millisecond.
        std::int64_t updated = now();
        Statement s(db, "SELECT updated_ms FROM documents WHERE account_id = ? AND kind = ?");
        s.bind(1, accountId).bind(2, kind);
        if (s.step() && s.integer(0) >= updated)
            updated = s.integer(0) + 1;
        Statement(db, "INSERT INTO documents(account_id, kind, body, updated_ms) VALUES(?, ?, ?, ?)"
                      " ON CONFLICT(account_id, kind) DO UPDATE SET body = excluded.body, updated_ms = "
                      "excluded.updated_ms")
            .bind(1, accountId)
            .bind(2, kind)
            .bind(3, body)
            .bind(4, updated)
            .step();
        return updated;
    }

    bool loadDocument(std::int64_t accountId, const std::string& kind, std::string& body,
                      std::int64_t& updated)
    {
        Statement s(db, "SELECT body, updated_ms FROM documents WHERE account_id = ? AND kind = ?");
        s.bind(1, accountId).bind(2, kind);
        if (!s.step())
            return false;
        body = s.text(0);
        updated = s.integer(1);
        return true;
    }

    //----------------------------------------------------------------------------------------------
    // Requests

    static void answer(httplib::Response& res, int status, const std::string& json)
    {
        res.status = status;
        res.set_content(json, "application/json");
    }

    static void refuse(httplib::Response& res, const Refusal& r)
    {
        answer(res, r.status, object({{"code", std::to_string(r.status)}, {"message", quote(r.message)}}));
    }

    // The body as a JSON object, or a refusal.
    static std::optional<Refusal> parseBody(const httplib::Request& req, sarvel::JsonValue& body)
    {
        std::string error;
        if (!sarvel::parseJson(req.body, body, error))
            return Refusal{400, "malformed JSON: " + error};
        if (body.type != sarvel::JsonValue::Object)
            return Refusal{400, "the body must be a JSON object"};
        return std::nullopt;
    }

    static std::string field(const sarvel::JsonValue& body, const char* key)
    {
        const sarvel::JsonValue* v = body.find(key);
        return v != nullptr && v->type == sarvel::JsonValue::String ? v->str : std::string();
    }

    static std::optional<Refusal> checkNewPassword(const sarvel::JsonValue& body)
    {
        const std::string password = field(body, "newPassword");
        if (password != field(body, "confirmPassword"))
            return Refusal{400, "the two passwords differ"};
        if (password.size() < 8 || password.size() > 1024)
            return Refusal{400, "a password has 8 to 1024 characters"};
        return std::nullopt;
    }

    using Handler =
        std::function<void(const httplib::Request&, httplib::Response&, const sarvel::JsonValue&)>;
    using AuthHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                           const sarvel::JsonValue&, const Account&)>;

    // Every handler runs with the database to itself and answers a JSON refusal for a bad body.
    httplib::Server::Handler open(bool hasBody, Handler handler)
    {
        return [this, hasBody, handler](const httplib::Request& req, httplib::Response& res)
        {
            sarvel::JsonValue body;
            if (hasBody)
                if (const auto bad = parseBody(req, body))
                    return refuse(res, *bad);
            std::lock_guard<std::mutex> lock(dbMutex);
            try
            {
                handler(req, res, body);
            }
            catch (const std::exception&)
            {
                refuse(res, {500, "internal error"});
            }
        };
    }

    httplib::Server::Handler authed(bool hasBody, AuthHandler handler)
    {
        return open(hasBody,
                    [this, handler](const httplib::Request& req, httplib::Response& res,
                                    const sarvel::JsonValue& body)
                    {
                        const auto account = accountForToken(req);
                        if (!account)
                            return refuse(res, {401, "login required"});
                        handler(req, res, body, *account);
                    });
    }

    void routes()
    {
        server.set_payload_max_length(options.maxBodyBytes);
        // Small answers go out at once instead of waiting on the peer's delayed acknowledgement.
        server.set_tcp_nodelay(true);
        if (options.onRequest)
            server.set_logger([this](const httplib::Request& req, const httplib::Response&)
                              { options.onRequest(req.method, req.path); });
        server.set_error_handler(
            [](const httplib::Request&, httplib::Response& res)
            {
                if (res.body.empty())
                    refuse(res,
                           {res.status, res.status == 413 ? "request body too large" : "no such resource"});
            });

        server.Post(
            "/api/auth/send-code",
            open(true,
                 [this](auto&, auto& res, const sarvel::JsonValue& body)
                 {
                     const std::string email = field(body, "email");
                     if (!validEmail(email))
                         return refuse(res, {400, "a valid e-mail address is needed"});
                     const std::string code = sixDigitCode();
                     Statement(db,
                               "INSERT INTO codes(email, code_hash, expires_ms, attempts) VALUES(?, ?, ?, 0)"
                               " ON CONFLICT(email) DO UPDATE SET code_hash = excluded.code_hash,"
                               " expires_ms = excluded.expires_ms, attempts = 0")
                         .bind(1, email)
                         .bind(2, sha256(email + "\n" + code))
                         .bind(3, now() + options.codeLifetimeMs)
                         .step();
                     {
                         std::lock_guard<std::mutex> lock(codesMutex);
                         lastCodes[email] = code;
                     }
                     if (options.sendCode)
                         options.sendCode(email, code);
                     else
                         std::printf("sync service: code for %s: %s\n", email.c_str(), code.c_str());
                     answer(res, 200, object({{"code", "0"}, {"message", quote("code sent")}}));
                 }));

        server.Post("/api/auth/verify",
                    open(true,
                         [this](auto&, auto& res, const sarvel::JsonValue& body)
                         {
                             const std::string email = field(body, "email");
                             if (const auto bad = consumeCode(email, field(body, "code")))
                                 return refuse(res, *bad);
                             auto account = accountByEmail(email);
                             if (!account)
                             {
                                 std::string nickname = field(body, "nickname");
                                 if (nickname.empty() || nickname.size() > 64 ||
                                     hasControlCharacter(nickname))
                                     nickname = email.substr(0, email.find('@'));
                                 Statement(db, "INSERT INTO accounts(email, nickname) VALUES(?, ?)")
                                     .bind(1, email)
                                     .bind(2, nickname)
                                     .step();
                                 account = accountByEmail(email);
                             }
                             answer(res, 200, loginAnswer(*account));
                         }));

        server.Post("/api/auth/password-login",
                    open(true,
                         [this](auto&, auto& res, const sarvel::JsonValue& body)
                         {
                             const auto account = accountByEmail(field(body, "email"));
                             if (!passwordMatches(account ? account->id : -1, field(body, "password")))
                                 return refuse(res, {401, "wrong e-mail or password"});
                             answer(res, 200, loginAnswer(*account));
                         }));

        server.Post(
            "/api/auth/password-reset",
            open(true,
                 [this](auto&, auto& res, const sarvel::JsonValue& body)
                 {
                     const std::string email = field(body, "email");
                     if (const auto bad = checkNewPassword(body))
                         return refuse(res, *bad);
                     if (const auto bad = consumeCode(email, field(body, "code")))
                         return refuse(res, *bad);
                     const auto account = accountByEmail(email);
                     if (!account)
                         return refuse(res, {400, "no account for this address; log in with a code first"});
                     storePassword(account->id, field(body, "newPassword"));
                     Statement(db, "DELETE FROM tokens WHERE account_id = ?").bind(1, account->id).step();
                     answer(res, 200, object({{"code", "0"}, {"message", quote("password reset")}}));
                 }));

        server.Post("/api/auth/password-set",
                    authed(true,
                           [this](auto&, auto& res, const sarvel::JsonValue& body, const Account& account)
                           {
                               if (account.hasPassword &&
                                   !passwordMatches(account.id, field(body, "currentPassword")))
                                   return refuse(res, {400, "the current password is wrong"});
                               if (const auto bad = checkNewPassword(body))
                                   return refuse(res, *bad);
                               storePassword(account.id, field(body, "newPassword"));
                               answer(res, 200, object({{"code", "0"}, {"message", quote("password set")}}));
                           }));

        server.Get("/api/auth/password-status",
                   authed(false,
                          [](auto&, auto& res, auto&, const Account& account) {
                              answer(res, 200,
                                     object({{"code", "0"},
                                             {"hasPassword", account.hasPassword ? "true" : "false"}}));
                          }));

        server.Get("/api/auth/me",
                   authed(false,
                          [](auto&, auto& res, auto&, const Account& account)
                          {
                              answer(res, 200,
                                     object({{"code", "0"},
                                             {"user", userObject(account)},
                                             {"hasPassword", account.hasPassword ? "true" : "false"}}));
                          }));

        server.Post("/api/auth/logout",
                    authed(false,
                           [this](const httplib::Request& req, auto& res, auto&, auto&)
                           {
                               const std::string header = req.get_header_value("Authorization");
                               Statement(db, "DELETE FROM tokens WHERE token_hash = ?")
                                   .bind(1, sha256(header.substr(7)))
                                   .step();
                               answer(res, 200, object({{"code", "0"}, {"message", quote("logged out")}}));
                           }));

        server.Patch("/api/auth/profile",
                     authed(true,
                            [this](auto&, auto& res, const sarvel::JsonValue& body, const Account& account)
                            {
                                const std::string nickname = field(body, "nickname");
                                if (nickname.empty() || nickname.size() > 64 || hasControlCharacter(nickname))
                                    return refuse(res, {400, "a nickname has 1 to 64 characters"});
                                Statement(db, "UPDATE accounts SET nickname = ? WHERE id = ?")
                                    .bind(1, nickname)
                                    .bind(2, account.id)
                                    .step();
                                Account changed = account;
                                changed.nickname = nickname;
                                answer(res, 200, object({{"code", "0"}, {"user", userObject(changed)}}));
                            }));

        server.Get("/api/library", authed(false,
                                          [this](auto&, auto& res, auto&, const Account& account)
                                          {
                                              std::string stored;
                                              std::int64_t updated = 0;
                                              if (!loadDocument(account.id, "library", stored, updated))
                                                  stored = "{\"tracks\":[],\"playlists\":[]}";
                                              // The stored object keeps its own text; the service's members
                                              // go last, so they win over any of the same name.
                                              const auto close = stored.find_last_of('}');
                                              const auto open = stored.find('{');
                                              const bool empty =
                                                  stored.find_first_not_of(" \t\r\n", open + 1) == close;
                                              std::string text = stored.substr(0, close);
                                              text += empty ? "" : ",";
                                              text += "\"code\":0,\"message\":\"OK\",\"updatedAt\":" +
                                                      std::to_string(updated) + "}";
                                              answer(res, 200, text);
                                          }));

        server.Post("/api/library",
                    authed(true,
                           [this](const httplib::Request& req, auto& res, const sarvel::JsonValue& body,
                                  const Account& account)
                           {
                               const sarvel::JsonValue* tracks = body.find("tracks");
                               if (tracks == nullptr || tracks->type != sarvel::JsonValue::Array)
                                   return refuse(res, {400, "a library has a \"tracks\" array"});
                               const std::int64_t updated = storeDocument(account.id, "library", req.body);
                               answer(res, 200,
                                      object({{"code", "0"},
                                              {"message", quote("OK")},
                                              {"updatedAt", std::to_string(updated)}}));
                           }));

        server.Get("/api/settings", authed(false,
                                           [this](auto&, auto& res, auto&, const Account& account)
                                           {
                                               std::string stored = "{}";
                                               std::int64_t updated = 0;
                                               loadDocument(account.id, "settings", stored, updated);
                                               answer(res, 200,
                                                      object({{"code", "0"},
                                                              {"message", quote("OK")},
                                                              {"updatedAt", std::to_string(updated)},
                                                              {"settings", stored}}));
                                           }));

        server.Post("/api/settings",
                    authed(true,
                           [this](auto&, auto& res, const sarvel::JsonValue& body, const Account& account)
                           {
                               const sarvel::JsonValue* settings = body.find("settings");
                               if (settings == nullptr || settings->type != sarvel::JsonValue::Object)
                                   return refuse(res, {400, "\"settings\" must be an object"});
                               const std::int64_t updated =
                                   storeDocument(account.id, "settings", sarvel::writeJson(*settings, -1));
                               answer(res, 200,
                                      object({{"code", "0"},
                                              {"message", quote("OK")},
                                              {"updatedAt", std::to_string(updated)}}));
                           }));
    }
};

SyncService::SyncService(Options options) : impl(std::make_unique<Impl>())
{
    impl->options = std::move(options);
}

SyncService::~SyncService()
{
    stop();
    if (impl->db != nullptr)
        sqlite3_close(impl->db);
}

bool SyncService::start(std::string& error)
{
    try
    {
        impl->openDatabase();
        impl->routes();
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }
    impl->boundPort =
        impl->options.port == 0
            ? impl->server.bind_to_any_port(impl->options.address)
            : (impl->server.bind_to_port(impl->options.address, impl->options.port) ? impl->options.port
                                                                                    : -1);
    if (impl->boundPort <= 0)
    {
        error = "cannot listen on " + impl->options.address + ":" + std::to_string(impl->options.port);
        return false;
    }
    impl->thread = std::thread([this] { impl->server.listen_after_bind(); });
    // stop() only reaches a server that runs: wait until it does.
    while (!impl->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void SyncService::stop()
{
    if (impl->thread.joinable())
    {
        impl->server.stop();
        impl->thread.join();
    }
}

int SyncService::port() const
{
    return impl->boundPort;
}

std::string SyncService::baseUrl() const
{
    return "http://" + impl->options.address + ":" + std::to_string(impl->boundPort) + "/api/";
}

std::optional<std::string> SyncService::lastCode(const std::string& email) const
{
    std::lock_guard<std::mutex> lock(impl->codesMutex);
    const auto found = impl->lastCodes.find(email);
    if (found == impl->lastCodes.end())
        return std::nullopt;
    return found->second;
}
} // namespace syncservice
