/*
 * Serves accounts, e-mail login codes, passwords, bearer tokens and two per-account JSON documents
 * over HTTP, stored in SQLite. Impl owns the options, the GuardedServer, the database handle, the
 * key for code hashes and the in-memory rate windows. start opens the database and its code key,
 * registers every route, binds, and runs the server on a thread of its own. Each route goes
 * through postOpen, withBodyAuthed or getAuthed: the body is read and parsed without dbMutex, then
 * the handler runs with dbMutex held and lets go of it only while PBKDF2 runs. The destructor
 * calls stop before it closes the database.
 */
#include "syncservice/SyncService.h"

#include "GuardedServer.h"
#include "TextCheck.h"

#include "sarvel/json.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace syncservice
{
namespace
{
using Bytes = std::vector<unsigned char>;

// Throws runtime_error when OpenSSL's generator fails; inside a route, guarded turns that into a
// 500 answer.
Bytes randomBytes(std::size_t count)
{
    Bytes bytes(count);
    if (RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return bytes;
}

// SHA-256 always yields 32 bytes, so the length written to `size` is not needed. Tokens are stored
// and looked up only by this hash.
Bytes sha256(const std::string& text)
{
    Bytes digest(32);
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// Login codes are hashed with this, keyed by codeHashKey, so a copy of the database alone does not
// let anyone test candidate codes.
Bytes hmacSha256(const Bytes& key, const std::string& text)
{
    Bytes digest(32);
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data(), &size);
    return digest;
}

// Derives a 32-byte key. The iteration count comes from the caller, so a record keeps the count it
// was hashed with even after Options changes.
Bytes pbkdf2(const std::string& password, const Bytes& salt, int iterations)
{
    Bytes key(32);
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(key.size()),
                      key.data());
    return key;
}

// A size mismatch returns false at once; equal sizes are compared with CRYPTO_memcmp, whose time
// does not depend on where the bytes differ.
bool sameBytes(const Bytes& a, const Bytes& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Unpadded base64url. `buffer` keeps the bits not yet written; only its low `bits` bits matter,
// because the mask drops the higher, already-written ones. For 32 bytes: 256 bits give 42 full
// 6-bit groups and 4 bits left over, which are padded with two zero bits, for 43 characters.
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

// 4294000000 is 4294 × 1,000,000, the largest multiple of a million below 2^32. A draw at or above
// it is redrawn, so every remainder from 0 to 999999 has exactly 4294 draws that give it. "%06u"
// pads with zeros (42 becomes "000042"), and the 8-byte buffer holds the six digits and the
// terminator.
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

// The result is used as a complete JSON string literal, both for keys in object and for string
// values.
std::string quote(const std::string& text)
{
    std::string out;
    sarvel::escapeJsonString(text, out);
    return out;
}

// A JSON object from pairs whose values are JSON text already.
std::string object(const std::vector<std::pair<std::string, std::string>>& members)
{
    // Values are spliced in unchanged, so each caller passes JSON text: quote() for strings,
    // std::to_string for numbers, "true" or "false". No members give "{}". Duplicate keys are not
    // checked.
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

// Only ASCII control bytes and DEL count. Bytes of 0x80 and above, which make up multi-byte UTF-8,
// pass.
bool hasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Addresses are compared without regard to ASCII case (as SQLite's NOCASE does).
std::string folded(std::string email)
{
    // Only A–Z change; other bytes are left as they are, as with SQLite's NOCASE. The folded form
    // is the key for login_codes, wrong_codes and lastCodes.
    for (char& c : email)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return email;
}

// A password as the service hashed it before escaped surrogate pairs were joined: each character
// beyond the Basic Multilingual Plane as two 3-byte halves. Empty when the password has none.
std::string halvesForm(const std::string& password)
{
    // Only a lead byte of 0xF0 or more that still has three bytes after it is rewritten; its
    // continuation bytes are masked with 0x3F and not checked. All other bytes, and a short tail
    // at the end, are copied unchanged.
    std::string out;
    bool any = false;
    for (std::size_t i = 0; i < password.size();)
    {
        const auto b0 = static_cast<unsigned char>(password[i]);
        if (b0 >= 0xF0 && i + 4 <= password.size())
        {
            // Worked example: U+1F600 (F0 9F 98 80) gives cp 0x1F600, so cp − 0x10000 is 0xF600;
            // the high half is 0xD800 + 0x3D = 0xD83D and the low half is 0xDC00 + 0x200 = 0xDE00.
            const std::uint32_t cp = ((b0 & 0x07u) << 18) | ((password[i + 1] & 0x3Fu) << 12) |
                                     ((password[i + 2] & 0x3Fu) << 6) | (password[i + 3] & 0x3Fu);
            for (const std::uint32_t unit : {0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF)})
            {
                // Each half is written as a 3-byte sequence: 0xD83D becomes ED A0 BD and 0xDE00
                // becomes ED B8 80.
                out += static_cast<char>(0xE0 | (unit >> 12));
                out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (unit & 0x3F));
            }
            any = true;
            i += 4;
            continue;
        }
        out += password[i++];
    }
    // An empty result tells checkPassword that there is no earlier form to try.
    return any ? out : std::string();
}

// Uses the first '@', which must be neither the first nor the last character: "a@b" passes, while
// "@b" and "a@" fail. The address must be at most 254 bytes and hold no space or control byte.
bool validEmail(const std::string& email)
{
    const auto at = email.find('@');
    return !email.empty() && email.size() <= 254 && at != std::string::npos && at > 0 &&
           at + 1 < email.size() && !hasControlCharacter(email) && email.find(' ') == std::string::npos;
}

// An answer the service refuses with; "code" repeats the HTTP status.
struct Refusal
{
    // Goes out as both the HTTP status and the "code" member of the answer.
    int status;
    std::string message;
    std::int64_t retryAfterMs = 0; // sent as Retry-After when above 0
};

// A refusal for a limit that lifts after `waitMs`.
Refusal tooMany(const std::string& what, std::int64_t waitMs)
{
    // Rounds up to whole minutes and never says less than one minute. For example, 61000 ms gives
    // (61000 + 59999) / 60000 = 2 minutes. A wait of 0 is sent as 1 ms, which refuse rounds up to
    // "Retry-After: 1".
    const std::int64_t minutes = std::max<std::int64_t>(1, (waitMs + 59999) / 60000);
    return Refusal{429,
                   what + "; try again in " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes"),
                   std::max<std::int64_t>(1, waitMs)};
}

// Events per key within a sliding window, in memory (limits per client address).
class RateWindow
{
  public:
    /** Counts one event for the key, unless `limit` events already fall within the window: then
        nothing is counted and the milliseconds until the oldest of them leaves it come back. */
    std::optional<std::int64_t> take(const std::string& key, std::int64_t now, int limit, std::int64_t window)
    {
        // One mutex covers every key. The limits per client address are shared by all server
        // threads.
        std::lock_guard<std::mutex> lock(mutex);
        // On every 1024th call, keys whose newest event has left the window are dropped, so
        // addresses seen once do not stay in memory for good.
        if (++takes % 1024 == 0)
            for (auto it = events.begin(); it != events.end();)
                it = !it->second.empty() && it->second.back() > now - window ? std::next(it) : events.erase(it);
        // Times are appended in call order, so the front is the oldest as long as the clock never
        // goes back. An event exactly `window` old no longer counts.
        auto& times = events[key];
        while (!times.empty() && times.front() <= now - window)
            times.pop_front();
        // Example: limit 2, window 600000, events at 0 and 100000; a take at 200000 is refused
        // with 0 + 600000 − 200000 = 400000. A refused take is not recorded, so retries do not
        // push the wait back.
        if (static_cast<int>(times.size()) >= limit)
            return times.front() + window - now;
        times.push_back(now);
        return std::nullopt;
    }

  private:
    std::mutex mutex;
    std::map<std::string, std::deque<std::int64_t>> events;
    std::uint64_t takes = 0;
};

// One prepared statement, finalised on scope exit. Values are bound, never spliced into SQL.
class Statement
{
  public:
    // A prepare failure throws with SQLite's message, which guarded turns into a 500 answer.
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Placeholders are numbered from 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so a
    // temporary passed here (for example a fresh hash) may be destroyed before step.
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
        // For INSERT, UPDATE and DELETE, step returns false once the change is done; any result
        // other than a row or done throws.
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt)));
        return false;
    }
    std::int64_t integer(int column) { return sqlite3_column_int64(stmt, column); }
    // A NULL column gives an empty string. The length comes from sqlite3_column_bytes, read after
    // the text as SQLite requires, so embedded NUL bytes are kept.
    std::string text(int column)
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return p == nullptr ? std::string()
                            : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    // A NULL or zero-length blob gives empty Bytes, so a NULL password_hash reads as an empty
    // hash, which PasswordRecord takes to mean no password.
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

// hasPassword comes from "password_hash IS NOT NULL" in the queries that build this.
struct Account
{
    std::int64_t id = 0;
    std::string email;
    std::string nickname;
    bool hasPassword = false;
};

// A default record, as used for an unknown address, has an empty hash, and checkPassword then does
// dummy work and answers wrong.
struct PasswordRecord
{
    Bytes salt;
    Bytes hash; // empty: no password set
    int iterations = 0;
};

// The id goes out as a JSON string, and avatarUrl is always the empty string.
std::string userObject(const Account& a)
{
    // Text stored before every field was checked may be ill-formed; it goes out mended, since the
    // program refuses an answer that is not valid UTF-8.
    return object({{"id", quote(std::to_string(a.id))},
                   {"email", quote(repairedUtf8(a.email))},
                   {"nickname", quote(repairedUtf8(a.nickname))},
                   {"avatarUrl", quote("")}});
}
// headerBytes has no Options field and keeps the ConnectionLimits default. connectionsPerClient is
// raised to at least 1; GuardedServer likewise raises the thread count to at least 1.
ConnectionLimits connectionLimits(const Options& o)
{
    ConnectionLimits limits;
    limits.connectionsPerClient = static_cast<std::size_t>(std::max(1, o.connectionsPerClient));
    limits.threads = o.serverThreads;
    limits.headerTimeoutMs = o.headerTimeoutMs;
    limits.readTimeoutMs = o.readTimeoutMs;
    limits.bodyTimeoutMs = o.bodyTimeoutMs;
    limits.writeTimeoutMs = o.writeTimeoutMs;
    limits.bodyBytes = o.maxBodyBytes;
    return limits;
}

// An empty path, ":memory:" and any "file:" URI count as not a plain file. They get no permission
// tightening and no key file, so their code key is new on each start.
bool isFileDatabase(const std::string& path)
{
    return !path.empty() && path != ":memory:" && path.rfind("file:", 0) != 0;
}

// Makes the file if it is missing and leaves it readable and writable by its owner only.
void ownerOnly(const std::string& path, bool create)
{
    // No O_TRUNC, so an existing database keeps its contents. The mode passed to open applies only
    // to a newly made file, hence the fchmod, which also tightens a file that already existed with
    // a wider mode.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0)
    {
        // A -wal, -shm or -journal file that does not exist yet is fine; SQLite makes it later
        // with the database file's mode.
        if (!create && errno == ENOENT)
            return;
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    }
    const bool tightened = fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!tightened)
        throw std::runtime_error("cannot make " + path + " private: " + std::strerror(errno));
}

// The key of the code hashes: 32 random bytes in a file of its own beside the database, made on
// the first start, so that the database alone does not give a live code.
Bytes codeKey(const std::string& databasePath)
{
    // Without a file database there is nowhere to keep a key, so a random one lasts only as long
    // as this process.
    if (!isFileDatabase(databasePath))
        return randomBytes(32);
    const std::string path = databasePath + ".codekey";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
    {
        const Bytes key = randomBytes(32);
        // O_EXCL means only one of two starts racing here writes a key. The other gets EEXIST and
        // reads the file the first one made.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                                 ::fsync(fd) == 0;
            ::close(fd);
            // A short write or a failed fsync removes the file, so no later start finds a partial
            // key.
            if (!written)
            {
                ::unlink(path.c_str());
                throw std::runtime_error("cannot write " + path);
            }
            return key;
        }
        if (errno != EEXIST) // else another start made it meanwhile: read that one
            throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    // One byte more than needed is read, so a file longer than 32 bytes is caught: `got` is 32
    // only when the file holds exactly 32.
    Bytes key(33);
    const ssize_t got = ::read(fd, key.data(), key.size());
    const bool tightened = fchmod(fd, 0600) == 0;
    ::close(fd);
    if (got != 32 || !tightened)
        throw std::runtime_error(path + " is not a code key file of 32 bytes");
    key.resize(32);
    return key;
}
} // namespace

// The state behind SyncService. Server threads share it: the database under dbMutex, lastCodes
// under codesMutex, and each RateWindow under its own lock.
struct SyncService::Impl
{
    // `options` is declared before `server`, so connectionLimits reads the options that were moved
    // in, not the moved-from argument.
    explicit Impl(Options o) : options(std::move(o)), server(connectionLimits(options)) {}

    Options options;
    GuardedServer server;
    // Runs listen_after_bind; stop joins it.
    std::thread thread;
    // The port actually bound: 0 before start, −1 or 0 after a bind that failed.
    int boundPort = 0;
    // Opened with SQLITE_OPEN_FULLMUTEX, so SQLite also serialises use of this connection.
    sqlite3* db = nullptr;
    Bytes codeHashKey;
    // One statement sequence at a time: every answer sees whole documents. Never held while a
    // password is hashed or a body is read.
    std::mutex dbMutex;
    // Mutable so that the const lastCode can lock it.
    mutable std::mutex codesMutex;
    // Holds only the newest code per address, in memory, for lastCode.
    std::map<std::string, std::string> lastCodes; // by folded address
    // Per client address: send-code requests.
    RateWindow codesByClient;
    // Per client address: password logins and current-password checks on password-set share this
    // one window.
    RateWindow passwordChecksByClient;
    // Written only by the route registration functions inside routes(), before the server thread
    // starts; the pre-routing handler then only reads it.
    std::set<std::string> routesKnown; // "METHOD path"

    using Lock = std::unique_lock<std::mutex>;

    // Every expiry, window and updatedAt uses this clock, so a test's clockMs moves all of them
    // together. GuardedServer's connection deadlines use steady_clock and are not affected.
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
        // Runs several semicolon-separated statements in one call; the error text is copied before
        // sqlite3_free releases it.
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
        const std::string& path = options.databasePath;
        // The file is made with mode 0600 before SQLite opens it, so SQLite does not create it
        // with the default mode.
        if (isFileDatabase(path))
        {
            // SQLite gives its -wal and -shm files the database file's mode; ones left by an
            // earlier run are tightened too.
            ownerOnly(path, true);
            for (const char* suffix : {"-wal", "-shm", "-journal"})
                ownerOnly(path + suffix, false);
        }
        // If opening fails, `db` may still be set; it stays in `impl` and the destructor closes
        // it.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error(db != nullptr ? sqlite3_errmsg(db) : "cannot open database");
        // The UNIQUE constraint on email is case-sensitive; the NOCASE index serves lookups in any
        // case. login_codes may hold several codes per address, and wrong_codes records one row
        // per wrong guess for the per-address limit.
        exec("PRAGMA journal_mode=WAL;"
             "PRAGMA foreign_keys=ON;"
             "CREATE TABLE IF NOT EXISTS accounts(id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE,"
             " nickname TEXT NOT NULL, password_salt BLOB, password_hash BLOB, password_iterations INTEGER);"
             "CREATE INDEX IF NOT EXISTS accounts_email_nocase ON accounts(email COLLATE NOCASE);"
             // Codes of the earlier form (one per address, an unkeyed hash) are dropped: they live ten
             // minutes, and their hashes give the code away.
             "DROP TABLE IF EXISTS codes;"
             "CREATE TABLE IF NOT EXISTS login_codes(id INTEGER PRIMARY KEY, email TEXT NOT NULL,"
             " code_hash BLOB NOT NULL, sent_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL,"
             " attempts INTEGER NOT NULL, used INTEGER NOT NULL);"
             "CREATE INDEX IF NOT EXISTS login_codes_email ON login_codes(email);"
             "CREATE TABLE IF NOT EXISTS wrong_codes(email TEXT NOT NULL, at_ms INTEGER NOT NULL);"
             "CREATE INDEX IF NOT EXISTS wrong_codes_email ON wrong_codes(email);"
             "CREATE TABLE IF NOT EXISTS tokens(token_hash BLOB PRIMARY KEY,"
             " account_id INTEGER NOT NULL REFERENCES accounts(id), expires_ms INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS documents(account_id INTEGER NOT NULL REFERENCES accounts(id),"
             " kind TEXT NOT NULL, body TEXT NOT NULL, updated_ms INTEGER NOT NULL, PRIMARY KEY(account_id, "
             "kind));");
        // Read after the schema is in place; a key-file error still makes start fail.
        codeHashKey = codeKey(path);
    }

    //----------------------------------------------------------------------------------------------
    // Accounts, codes and tokens (dbMutex held)

    // The account of an address: the one spelt exactly so, else the oldest whose address differs
    // only in ASCII case (a database from before addresses were compared without case may hold
    // several).
    std::optional<Account> accountByEmail(const std::string& email)
    {
        // "email = ?1" is 1 for an exact spelling, so DESC puts that row first, and then the
        // lowest id wins. Rows "Bob@x" (id 3) and "bob@x" (id 5): a query for "bob@x" gives 5, and
        // a query for "BOB@x" gives 3.
        Statement s(db, "SELECT id, email, nickname, password_hash IS NOT NULL FROM accounts"
                        " WHERE email = ?1 COLLATE NOCASE ORDER BY email = ?1 DESC, id LIMIT 1");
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

    Bytes codeHash(const std::string& address, const std::string& code) const
    {
        // The newline separates address from code, and the address is part of the hash, so the
        // same code sent to two addresses hashes differently.
        return hmacSha256(codeHashKey, address + "\n" + code);
    }

    // Stores a new code for the (folded) address, or refuses when it had its share of codes.
    std::optional<Refusal> storeCode(const std::string& address, const std::string& code)
    {
        const std::int64_t t = now();
        const std::int64_t windowStart = t - options.codeWindowMs;
        // A row is deleted only when it is both outside the counting window and expired, so it
        // stays as long as it either counts toward the limit or can still be used.
        Statement(db, "DELETE FROM login_codes WHERE sent_ms <= ? AND expires_ms <= ?")
            .bind(1, windowStart)
            .bind(2, t)
            .step();
        Statement sent(db, "SELECT COUNT(*), MIN(sent_ms) FROM login_codes WHERE email = ? AND sent_ms > ?");
        sent.bind(1, address).bind(2, windowStart).step();
        // Wait = oldest send in the window + window − now. Example: window 3600000, oldest send
        // 1000000 ms ago, so the wait is 2600000 ms: "44 minutes", Retry-After 2600.
        if (sent.integer(0) >= options.codesPerAddress)
            return tooMany("too many codes sent to this address", sent.integer(1) + options.codeWindowMs - t);
        // Earlier codes stay valid: asking for a code never cancels someone else's.
        Statement(db, "INSERT INTO login_codes(email, code_hash, sent_ms, expires_ms, attempts, used)"
                      " VALUES(?, ?, ?, ?, 0, 0)")
            .bind(1, address)
            .bind(2, codeHash(address, code))
            .bind(3, t)
            .bind(4, t + options.codeLifetimeMs)
            .step();
        return std::nullopt;
    }

    // Checks a code against every live code of the (folded) address. A wrong one counts against
    // each live code (the last allowed attempt ends it) and against the address's guesses.
    std::optional<Refusal> consumeCode(const std::string& address, const std::string& code)
    {
        // Wrong guesses older than the window are dropped before counting.
        const std::int64_t t = now();
        const std::int64_t windowStart = t - options.codeWindowMs;
        Statement(db, "DELETE FROM wrong_codes WHERE at_ms <= ?").bind(1, windowStart).step();
        Statement wrong(db, "SELECT COUNT(*), MIN(at_ms) FROM wrong_codes WHERE email = ?");
        wrong.bind(1, address).step();
        // Checked before the code is compared, so once the address has its share of wrong guesses
        // even the right code is refused until the oldest guess leaves the window.
        if (wrong.integer(0) >= options.wrongCodesPerAddress)
            return tooMany("too many wrong codes for this address", wrong.integer(1) + options.codeWindowMs - t);

        const Bytes given = codeHash(address, code);
        Statement live(db, "SELECT code_hash FROM login_codes WHERE email = ? AND used = 0 AND expires_ms > ?"
                           " AND attempts < ?");
        live.bind(1, address).bind(2, t).bind(3, static_cast<std::int64_t>(options.codeAttempts));
        bool anyLive = false;
        bool matches = false;
        // Reads every live code; after a match, the || skips the remaining comparisons.
        while (live.step())
        {
            anyLive = true;
            matches = matches || sameBytes(live.blob(0), given);
        }
        if (matches)
        {
            // A match marks every code of the address used, not only the one that matched.
            Statement(db, "UPDATE login_codes SET used = 1 WHERE email = ?").bind(1, address).step();
            return std::nullopt;
        }
        if (anyLive)
        {
            // Counts the wrong guess on every live code. With codeAttempts 5, a code already at 4
            // reaches 5 and drops out of the live query.
            Statement(db, "UPDATE login_codes SET attempts = attempts + 1 WHERE email = ? AND used = 0"
                          " AND expires_ms > ? AND attempts < ?")
                .bind(1, address)
                .bind(2, t)
                .bind(3, static_cast<std::int64_t>(options.codeAttempts))
                .step();
            Statement(db, "INSERT INTO wrong_codes(email, at_ms) VALUES(?, ?)").bind(1, address).bind(2, t).step();
            return Refusal{400, "wrong code"};
        }
        // Reached only when no code is live, in which case the guess is not recorded as wrong.
        // Only the newest code decides the message: if it is not used, it is either expired (400)
        // or out of attempts (429).
        Statement last(db, "SELECT used, expires_ms, attempts FROM login_codes WHERE email = ?"
                           " ORDER BY id DESC LIMIT 1");
        last.bind(1, address);
        if (last.step() && last.integer(0) == 0)
        {
            if (last.integer(1) <= t)
                return Refusal{400, "the code has expired"};
            return Refusal{429, "too many wrong codes; ask for a new one"};
        }
        return Refusal{400, "no code was sent to this address, or it is used up"};
    }

    std::string issueToken(std::int64_t accountId, std::int64_t& expiresAt)
    {
        // 32 random bytes give 43 base64url characters. Only their SHA-256 is stored, and
        // `expiresAt` is returned through the parameter in milliseconds since the epoch.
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
        // "code" and "expiresAt" go out as JSON numbers and "token" as a string.
        return object({{"code", "0"},
                       {"message", quote("OK")},
                       {"token", quote(token)},
                       {"expiresAt", std::to_string(expiresAt)},
                       {"user", userObject(account)}});
    }

    // No row gives an empty record; NULL columns give an empty salt, an empty hash and 0
    // iterations.
    PasswordRecord passwordRecord(std::int64_t accountId)
    {
        Statement s(db, "SELECT password_salt, password_hash, password_iterations FROM accounts WHERE id = ?");
        s.bind(1, accountId);
        if (!s.step())
            return {};
        return PasswordRecord{s.blob(0), s.blob(1), static_cast<int>(s.integer(2))};
    }

    void storePassword(std::int64_t accountId, const PasswordRecord& record)
    {
        Statement(
            db,
            "UPDATE accounts SET password_salt = ?, password_hash = ?, password_iterations = ? WHERE id = ?")
            .bind(1, record.salt)
            .bind(2, record.hash)
            .bind(3, static_cast<std::int64_t>(record.iterations))
            .bind(4, accountId)
            .step();
    }

    // Hashing, without the database lock.
    PasswordRecord newPasswordRecord(const std::string& password) const
    {
        // Each new password gets a fresh 16-byte salt and the iteration count currently in
        // Options.
        PasswordRecord record;
        record.salt = randomBytes(16);
        record.iterations = options.passwordIterations;
        record.hash = pbkdf2(password, record.salt, record.iterations);
        return record;
    }

    enum class PasswordCheck
    {
        wrong,
        right,
        rightInEarlierForm // right as hashed before escaped pairs were joined: worth hashing anew
    };

    // Hashing, without the database lock.
    PasswordCheck checkPassword(const PasswordRecord& record, const std::string& password) const
    {
        // The dummy derivation uses an all-zero salt and its result is discarded; only its running
        // time matters.
        if (record.hash.empty())
        {
            // The same work as a real check, so the answer's timing tells nothing.
            pbkdf2(password, Bytes(16, 0), options.passwordIterations);
            return PasswordCheck::wrong;
        }
        if (sameBytes(record.hash, pbkdf2(password, record.salt, record.iterations)))
            return PasswordCheck::right;
        // A second derivation runs only when the first one fails and the password has characters
        // beyond the Basic Multilingual Plane.
        const std::string earlier = halvesForm(password);
        if (!earlier.empty() && sameBytes(record.hash, pbkdf2(earlier, record.salt, record.iterations)))
            return PasswordCheck::rightInEarlierForm;
        return PasswordCheck::wrong;
    }

    std::optional<Account> accountForToken(const httplib::Request& req)
    {
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        // A header shorter than the prefix compares unequal, and "Bearer " with nothing after it
        // is refused.
        if (header.compare(0, prefix.size(), prefix) != 0 || header.size() == prefix.size())
            return std::nullopt;
        // An expired token is ignored here but not deleted. The caller holds dbMutex.
        Statement s(db, "SELECT account_id FROM tokens WHERE token_hash = ? AND expires_ms > ?");
        s.bind(1, sha256(header.substr(prefix.size()))).bind(2, now());
        if (!s.step())
            return std::nullopt;
        // The account is read fresh, so handlers see the current nickname and hasPassword.
        return accountById(s.integer(0));
    }

    std::int64_t storeDocument(std::int64_t accountId, const std::string& kind, const std::string& body)
    {
        // "updatedAt" grows strictly with every store, even within one millisecond.
        std::int64_t updated = now();
        Statement s(db, "SELECT updated_ms FROM documents WHERE account_id = ? AND kind = ?");
        s.bind(1, accountId).bind(2, kind);
        // Example: stored updated_ms 1000 and now() 1000 give 1001. A clock that went back also
        // gives the stored value plus 1.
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

    // On false, `body` and `updated` are left as they were; the settings route relies on this for
    // its "{}" and 0 defaults.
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
        // Rounded up to whole seconds: 400000 ms gives 400, and 1 ms gives 1.
        if (r.retryAfterMs > 0)
            res.set_header("Retry-After", std::to_string((r.retryAfterMs + 999) / 1000));
    }

    struct Body
    {
        sarvel::JsonValue json; // an object; escaped surrogate pairs joined
        std::string text;       // as received
    };

    // Reads the body, never more than the limit however it is sent.
    std::optional<Refusal> readBody(const httplib::Request& req, const httplib::ContentReader& reader,
                                    std::string& text) const
    {
        // Multipart bodies are refused before anything is read.
        const Refusal tooLarge{413, "request body too large"};
        if (req.is_multipart_form_data())
            return Refusal{400, "the body must be a JSON object"};
        const std::string announced = req.get_header_value("Content-Length");
        // A Content-Length over the limit is refused without reading, so the reserve below never
        // asks for more than maxBodyBytes. A value that does not parse reads as 0.
        if (!announced.empty() && std::strtoull(announced.c_str(), nullptr, 10) > options.maxBodyBytes)
            return tooLarge;
        if (!announced.empty())
            text.reserve(static_cast<std::size_t>(std::strtoull(announced.c_str(), nullptr, 10)));
        bool over = false;
        // The reader stops at the first chunk that would take the text past the limit, so a
        // chunked body with no length is bounded as well.
        const bool read = reader(
            [&](const char* data, std::size_t size)
            {
                if (text.size() + size > options.maxBodyBytes)
                {
                    over = true;
                    return false;
                }
                text.append(data, size);
                return true;
            });
        if (over)
            return tooLarge;
        if (!read)
            return Refusal{400, "the body could not be read"};
        // Called only after a whole, successful read: it tells the stream that the connection may
        // carry another request. After any refusal above, the body counts as unread and the
        // connection closes once the answer is out.
        GuardedServer::bodyRead();
        return std::nullopt;
    }

    // The body as a JSON object whose every text is valid UTF-8, or a refusal.
    static std::optional<Refusal> parseBody(const std::string& text, sarvel::JsonValue& body)
    {
        std::string error;
        const bool ok = text.find("\\u") == std::string::npos ? sarvel::parseJson(text, body, error)
                                                               : sarvel::parseJson(joinEscapedSurrogatePairs(text), body, error);
        if (!ok)
            return Refusal{400, "malformed JSON: " + error};
        if (body.type != sarvel::JsonValue::Object)
            return Refusal{400, "the body must be a JSON object"};
        // firstInvalidText gives the first string that is not valid UTF-8, or an empty string when
        // every one is valid.
        const std::string bad = firstInvalidText(body);
        if (!bad.empty())
            return Refusal{400, "\"" + bad + "\" is not valid UTF-8 text (or holds half of a surrogate pair)"};
        return std::nullopt;
    }

    static std::string field(const sarvel::JsonValue& body, const char* key)
    {
        // A missing member or one that is not a string gives an empty string, which the checks
        // that follow treat as absent.
        const sarvel::JsonValue* v = body.find(key);
        return v != nullptr && v->type == sarvel::JsonValue::String ? v->str : std::string();
    }

    static std::optional<Refusal> checkNewPassword(const sarvel::JsonValue& body)
    {
        const std::string password = field(body, "newPassword");
        // Compared before the length check, so two different passwords are reported as differing
        // even when one is too short.
        if (password != field(body, "confirmPassword"))
            return Refusal{400, "the two passwords differ"};
        // The length counted is the UTF-8 byte count.
        if (password.size() < 8 || password.size() > 1024)
            return Refusal{400, "a password has 8 to 1024 characters"};
        return std::nullopt;
    }

    // A pull answer the program would refuse is never stored.
    std::optional<Refusal> checkDocument(std::size_t storedSizeBound, int depthInAnswer, const char* what) const
    {
        // Example with maxAnswerBytes of 32 MiB: a document bound of 32 MiB − 200 bytes plus 256
        // goes over, so it is refused with 413.
        if (depthInAnswer > options.maxDocumentDepth)
            return Refusal{400, std::string(what) + " is nested deeper than " +
                                    std::to_string(options.maxDocumentDepth) + " levels"};
        // The service's members come to less than 256 bytes.
        if (storedSizeBound + 256 > options.maxAnswerBytes)
            return Refusal{413, std::string(what) + " would be too large to pull"};
        return std::nullopt;
    }

    template <typename Run>
    static void guarded(httplib::Response& res, Run&& run)
    {
        // Any std::exception, such as a SQLite error or a random-number failure, becomes a 500
        // with a fixed message; unwinding releases any held Lock.
        try
        {
            run();
        }
        catch (const std::exception&)
        {
            refuse(res, {500, "internal error"});
        }
    }

    using OpenHandler = std::function<void(const httplib::Request&, httplib::Response&, const Body&, Lock&)>;
    // May let go of the body's tree (the document handlers do, before a large store).
    using AuthHandler =
        std::function<void(const httplib::Request&, httplib::Response&, Body&, const Account&, Lock&)>;

    // A POST route without a token: the body is read and checked first, then the handler runs with
    // the database lock held (it may let go of it while it hashes).
    void postOpen(const std::string& path, OpenHandler handler)
    {
        // Must happen before the server runs, because the pre-routing handler refuses with 404 any
        // method and path missing from routesKnown.
        routesKnown.insert("POST " + path);
        server.Post(path,
                    [this, handler](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader)
                    {
                        guarded(res,
                                [&]
                                {
                                    // The body is read and parsed before dbMutex is taken, so a
                                    // slow upload does not hold up other requests.
                                    Body body;
                                    if (const auto bad = readBody(req, reader, body.text))
                                        return refuse(res, *bad);
                                    if (const auto bad = parseBody(body.text, body.json))
                                        return refuse(res, *bad);
                                    Lock lock(dbMutex);
                                    handler(req, res, body, lock);
                                });
                    });
    }

    // Work on a body that needs no database, done before the lock is taken: a refusal, or nothing.
    using Prepare = std::function<std::optional<Refusal>(Body&)>;

    // A POST or PATCH route that needs a token: the token is checked before a byte of the body is
    // read, and again (it may have been revoked meanwhile) before the handler runs.
    void withBodyAuthed(const char* method, const std::string& path, AuthHandler handler, Prepare prepare = {})
    {
        routesKnown.insert(std::string(method) + " " + path);
        auto route = [this, handler, prepare](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader)
        {
            guarded(res,
                    [&]
                    {
                        {
                            // This first check holds the lock only for its own scope. A request
                            // without a valid token is refused before its body is read, and its
                            // connection then closes after the answer.
                            Lock lock(dbMutex);
                            if (!accountForToken(req))
                                return refuse(res, {401, "login required"});
                        }
                        Body body;
                        if (const auto bad = readBody(req, reader, body.text))
                            return refuse(res, *bad);
                        if (const auto bad = parseBody(body.text, body.json))
                            return refuse(res, *bad);
                        // `prepare` runs without the lock and may replace body.text (the settings
                        // route does) or clear body.json.
                        if (prepare)
                            if (const auto bad = prepare(body))
                                return refuse(res, *bad);
                        Lock lock(dbMutex);
                        // Checked again under the lock that the handler keeps, since the token may
                        // have been deleted while the body was read.
                        const auto account = accountForToken(req);
                        if (!account)
                            return refuse(res, {401, "login required"});
                        handler(req, res, body, *account, lock);
                    });
        };
        // Only "PATCH" is routed with Patch; any other method string is registered as POST.
        if (std::string(method) == "PATCH")
            server.Patch(path, route);
        else
            server.Post(path, route);
    }

    void getAuthed(const std::string& path, AuthHandler handler)
    {
        routesKnown.insert("GET " + path);
        // Listed as well so that HEAD requests for the same path pass the pre-routing check.
        routesKnown.insert("HEAD " + path);
        server.Get(path,
                   [this, handler](const httplib::Request& req, httplib::Response& res)
                   {
                       guarded(res,
                               [&]
                               {
                                   Lock lock(dbMutex);
                                   const auto account = accountForToken(req);
                                   if (!account)
                                       return refuse(res, {401, "login required"});
                                   // GET routes have no body; handlers get an empty one.
                                   Body none;
                                   handler(req, res, none, *account, lock);
                               });
                   });
    }

    // Password checks and hashing run without the database lock; `lock` is held again on return.
    PasswordCheck checkPasswordUnlocked(Lock& lock, const PasswordRecord& record, const std::string& password)
    {
        // Values read before this call (account, record) were read under the earlier hold of the
        // lock and may have changed by the time it is taken again.
        lock.unlock();
        const PasswordCheck result = checkPassword(record, password);
        lock.lock();
        return result;
    }

    PasswordRecord newPasswordRecordUnlocked(Lock& lock, const std::string& password)
    {
        lock.unlock();
        PasswordRecord record = newPasswordRecord(password);
        lock.lock();
        return record;
    }

    void routes()
    {
        // Small answers go out at once instead of waiting on the peer's delayed acknowledgement.
        server.set_tcp_nodelay(true);
        // Called once per answered request with its method and path.
        if (options.onRequest)
            server.set_logger([this](const httplib::Request& req, const httplib::Response&)
                              { options.onRequest(req.method, req.path); });
        server.set_error_handler(
            [](const httplib::Request&, httplib::Response& res)
            {
                // An answer that already has a body, such as any refusal, keeps it. Other answers
                // keep their status and get a JSON body; statuses other than 413 and 404 are
                // labelled "bad request".
                if (!res.body.empty())
                    return;
                const char* message = res.status == 413   ? "request body too large"
                                      : res.status == 404 ? "no such resource"
                                                          : "bad request";
                refuse(res, {res.status, message});
            });
        // Runs once the headers are read and before any body is: a request for a path the service
        // does not serve is answered without reading its body.
        server.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res)
            {
                // Switches the connection's stream from header limits to body limits before
                // anything of the body is read.
                GuardedServer::headersRead(req);
                if (routesKnown.count(req.method + " " + req.path) != 0)
                    return httplib::Server::HandlerResponse::Unhandled;
                // The body of an unknown route is never read, so the connection closes after this
                // answer.
                refuse(res, {404, "no such resource"});
                return httplib::Server::HandlerResponse::Handled;
            });

        postOpen("/api/auth/send-code",
                 [this](const httplib::Request& req, httplib::Response& res, const Body& body, Lock& lock)
                 {
                     const std::string email = field(body.json, "email");
                     if (!validEmail(email))
                         return refuse(res, {400, "a valid e-mail address is needed"});
                     // The client's window is charged before the per-address limit is checked, so
                     // a request refused by storeCode still counts here.
                     if (const auto wait = codesByClient.take(req.remote_addr, now(), options.codesPerClient,
                                                              options.clientWindowMs))
                         return refuse(res, tooMany("too many codes asked for from this network address", *wait));
                     const std::string address = folded(email);
                     const std::string code = sixDigitCode();
                     if (const auto bad = storeCode(address, code))
                         return refuse(res, *bad);
                     // Let go of before the code is recorded and "sent", so a slow sendCode does
                     // not hold up the database.
                     lock.unlock();
                     {
                         std::lock_guard<std::mutex> codesLock(codesMutex);
                         // Stored under the folded address, while sendCode and the printed line
                         // get the address as typed.
                         lastCodes[address] = code;
                     }
                     if (options.sendCode)
                         options.sendCode(email, code);
                     else
                     {
                         std::printf("sync service: code for %s: %s\n", email.c_str(), code.c_str());
                         std::fflush(stdout); // a supervisor's log shows it at once
                     }
                     answer(res, 200, object({{"code", "0"}, {"message", quote("code sent")}}));
                 });

        postOpen("/api/auth/verify",
                 [this](const httplib::Request&, httplib::Response& res, const Body& body, Lock&)
                 {
                     const std::string email = field(body.json, "email");
                     // The code is checked under the folded address, while the account is looked
                     // up by the address as typed, preferring an exact spelling.
                     if (const auto bad = consumeCode(folded(email), field(body.json, "code")))
                         return refuse(res, *bad);
                     auto account = accountByEmail(email);
                     if (!account)
                     {
                         std::string nickname = field(body.json, "nickname");
                         if (nickname.empty() || nickname.size() > 64 || hasControlCharacter(nickname))
                             nickname = email.substr(0, email.find('@'));
                         Statement(db, "INSERT INTO accounts(email, nickname) VALUES(?, ?)")
                             .bind(1, email)
                             .bind(2, nickname)
                             .step();
                         account = accountByEmail(email);
                     }
                     answer(res, 200, loginAnswer(*account));
                 });

        postOpen("/api/auth/password-login",
                 [this](const httplib::Request& req, httplib::Response& res, const Body& body, Lock& lock)
                 {
                     // Charged before the address is looked up, for every attempt, right or wrong,
                     // known or unknown.
                     if (const auto wait = passwordChecksByClient.take(req.remote_addr, now(),
                                                                       options.passwordLoginsPerClient,
                                                                       options.clientWindowMs))
                         return refuse(res, tooMany("too many password logins from this network address", *wait));
                     const auto account = accountByEmail(field(body.json, "email"));
                     // An unknown address gets an empty record, so it costs the same dummy hashing
                     // and gets the same 401 as a wrong password.
                     const PasswordRecord record = account ? passwordRecord(account->id) : PasswordRecord{};
                     const std::string password = field(body.json, "password");
                     const PasswordCheck check = checkPasswordUnlocked(lock, record, password);
                     if (check == PasswordCheck::wrong)
                         return refuse(res, {401, "wrong e-mail or password"});
                     // `account` is set whenever the check is not wrong, since only an account's
                     // record has a hash. The earlier form is hashed anew with a fresh salt.
                     if (check == PasswordCheck::rightInEarlierForm)
                         storePassword(account->id, newPasswordRecordUnlocked(lock, password));
                     answer(res, 200, loginAnswer(*account));
                 });

        postOpen("/api/auth/password-reset",
                 [this](const httplib::Request&, httplib::Response& res, const Body& body, Lock& lock)
                 {
                     const std::string email = field(body.json, "email");
                     // Checked before consumeCode, so mismatched or badly sized passwords do not
                     // use up the code.
                     if (const auto bad = checkNewPassword(body.json))
                         return refuse(res, *bad);
                     if (const auto bad = consumeCode(folded(email), field(body.json, "code")))
                         return refuse(res, *bad);
                     const auto account = accountByEmail(email);
                     if (!account)
                         return refuse(res, {400, "no account for this address; log in with a code first"});
                     const PasswordRecord record = newPasswordRecordUnlocked(lock, field(body.json, "newPassword"));
                     storePassword(account->id, record);
                     // Deletes every token of the account, so every session must log in again; the
                     // answer carries no new token.
                     Statement(db, "DELETE FROM tokens WHERE account_id = ?").bind(1, account->id).step();
                     answer(res, 200, object({{"code", "0"}, {"message", quote("password reset")}}));
                 });

        withBodyAuthed(
            "POST", "/api/auth/password-set",
            [this](const httplib::Request& req, httplib::Response& res, Body& body, const Account& account, Lock& lock)
            {
                // Only an account that already has a password must give the current one; otherwise
                // a valid token alone sets it. Existing tokens stay valid.
                if (account.hasPassword)
                {
                    if (const auto wait = passwordChecksByClient.take(req.remote_addr, now(),
                                                                      options.passwordLoginsPerClient,
                                                                      options.clientWindowMs))
                        return refuse(res, tooMany("too many password checks from this network address", *wait));
                    const PasswordRecord record = passwordRecord(account.id);
                    // A password that is right only in its earlier form passes this check too.
                    if (checkPasswordUnlocked(lock, record, field(body.json, "currentPassword")) ==
                        PasswordCheck::wrong)
                        return refuse(res, {400, "the current password is wrong"});
                }
                if (const auto bad = checkNewPassword(body.json))
                    return refuse(res, *bad);
                storePassword(account.id, newPasswordRecordUnlocked(lock, field(body.json, "newPassword")));
                answer(res, 200, object({{"code", "0"}, {"message", quote("password set")}}));
            });

        getAuthed("/api/auth/password-status",
                  [](const httplib::Request&, httplib::Response& res, Body&, const Account& account, Lock&)
                  {
                      answer(res, 200,
                             object({{"code", "0"}, {"hasPassword", account.hasPassword ? "true" : "false"}}));
                  });

        getAuthed("/api/auth/me",
                  [](const httplib::Request&, httplib::Response& res, Body&, const Account& account, Lock&)
                  {
                      answer(res, 200,
                             object({{"code", "0"},
                                     {"user", userObject(account)},
                                     {"hasPassword", account.hasPassword ? "true" : "false"}}));
                  });

        withBodyAuthed("POST", "/api/auth/logout",
                       [this](const httplib::Request& req, httplib::Response& res, Body&, const Account&, Lock&)
                       {
                           const std::string header = req.get_header_value("Authorization");
                           // substr(7) drops the "Bearer " that accountForToken has already
                           // confirmed; only this one token is deleted. The body still goes
                           // through readBody and parseBody like any withBodyAuthed route.
                           Statement(db, "DELETE FROM tokens WHERE token_hash = ?")
                               .bind(1, sha256(header.substr(7)))
                               .step();
                           answer(res, 200, object({{"code", "0"}, {"message", quote("logged out")}}));
                       });

        withBodyAuthed("PATCH", "/api/auth/profile",
                       [this](const httplib::Request&, httplib::Response& res, Body& body, const Account& account, Lock&)
                       {
                           const std::string nickname = field(body.json, "nickname");
                           if (nickname.empty() || nickname.size() > 64 || hasControlCharacter(nickname))
                               return refuse(res, {400, "a nickname has 1 to 64 characters"});
                           Statement(db, "UPDATE accounts SET nickname = ? WHERE id = ?")
                               .bind(1, nickname)
                               .bind(2, account.id)
                               .step();
                           // The answer uses a copy with the new nickname instead of reading the
                           // account again.
                           Account changed = account;
                           changed.nickname = nickname;
                           answer(res, 200, object({{"code", "0"}, {"user", userObject(changed)}}));
                       });

        getAuthed("/api/library",
                  [this](const httplib::Request&, httplib::Response& res, Body&, const Account& account, Lock&)
                  {
                      std::string stored;
                      std::int64_t updated = 0;
                      // An account that never pushed gets an empty library with updatedAt 0.
                      if (!loadDocument(account.id, "library", stored, updated))
                          stored = "{\"tracks\":[],\"playlists\":[]}";
                      // The stored object keeps its own text; the service's members go last, so they
                      // win over any of the same name.
                      const auto close = stored.find_last_of('}');
                      const auto open = stored.find('{');
                      // The stored text is a JSON object checked when pushed, so both braces
                      // exist. `empty` is true when the first non-blank character after '{' is the
                      // closing brace.
                      const bool empty = stored.find_first_not_of(" \t\r\n", open + 1) == close;
                      std::string text = stored.substr(0, close);
                      text += empty ? "" : ",";
                      // Example: `{"tracks":[]}` with updatedAt 5 becomes
                      // `{"tracks":[],"code":0,"message":"OK","updatedAt":5}`, and `{ }` becomes
                      // `{"code":0,"message":"OK","updatedAt":5}`.
                      text += "\"code\":0,\"message\":\"OK\",\"updatedAt\":" + std::to_string(updated) + "}";
                      answer(res, 200, text);
                  });

        withBodyAuthed(
            "POST", "/api/library",
            [this](const httplib::Request&, httplib::Response& res, Body& body, const Account& account, Lock&)
            {
                // The whole body is stored as received, members other than "tracks" included.
                const std::int64_t updated = storeDocument(account.id, "library", body.text);
                answer(res, 200,
                       object({{"code", "0"}, {"message", quote("OK")}, {"updatedAt", std::to_string(updated)}}));
            },
            [this](Body& body) -> std::optional<Refusal>
            {
                // Runs in `prepare`, without the lock.
                const sarvel::JsonValue* tracks = body.json.find("tracks");
                if (tracks == nullptr || tracks->type != sarvel::JsonValue::Array)
                    return Refusal{400, "a library has a \"tracks\" array"};
                // Stored as the text pushed; the pull adds members at its top level.
                if (const auto bad = checkDocument(body.text.size(), jsonDepth(body.json), "the library"))
                    return bad;
                // The tree goes before the lock is taken: a store of megabytes then reuses its memory.
                body.json = sarvel::JsonValue();
                return std::nullopt;
            });

        getAuthed("/api/settings",
                  [this](const httplib::Request&, httplib::Response& res, Body&, const Account& account, Lock&)
                  {
                      // Stays "{}" with updatedAt 0 when nothing was pushed, since loadDocument
                      // then leaves both unchanged.
                      std::string stored = "{}";
                      std::int64_t updated = 0;
                      loadDocument(account.id, "settings", stored, updated);
                      // The stored text was written by writeJson at push time and goes in
                      // unchanged as the "settings" value.
                      answer(res, 200,
                             object({{"code", "0"},
                                     {"message", quote("OK")},
                                     {"updatedAt", std::to_string(updated)},
                                     {"settings", stored}}));
                  });

        withBodyAuthed(
            "POST", "/api/settings",
            [this](const httplib::Request&, httplib::Response& res, Body& body, const Account& account, Lock&)
            {
                const std::int64_t updated = storeDocument(account.id, "settings", body.text);
                answer(res, 200,
                       object({{"code", "0"}, {"message", quote("OK")}, {"updatedAt", std::to_string(updated)}}));
            },
            [this](Body& body) -> std::optional<Refusal>
            {
                // Only the "settings" member is stored; any other members of the body are dropped.
                const sarvel::JsonValue* settings = body.json.find("settings");
                if (settings == nullptr || settings->type != sarvel::JsonValue::Object)
                    return Refusal{400, "\"settings\" must be an object"};
                // Stored rewritten (a number may grow to hundreds of digits), and pulled inside the
                // answer's object.
                if (const auto bad =
                        checkDocument(compactJsonSizeBound(*settings), jsonDepth(*settings) + 1, "the settings"))
                    return bad;
                // Replacing body.text here is what the handler stores, so the size checked above
                // is the bound of this rewritten text.
                body.text = sarvel::writeJson(*settings, -1); // from here on, the text to store
                body.json = sarvel::JsonValue();
                return std::nullopt;
            });
    }
};

// Nothing is opened or bound until start.
SyncService::SyncService(Options options) : impl(std::make_unique<Impl>(std::move(options))) {}

SyncService::~SyncService()
{
    // Stops serving before the database closes, so no handler is still using it.
    stop();
    if (impl->db != nullptr)
        sqlite3_close(impl->db);
}

bool SyncService::start(std::string& error)
{
    try
    {
        // Errors from opening the database, the key file or route setup become the error text.
        impl->openDatabase();
        impl->routes();
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }
    // With port 0, bind_to_any_port returns the port it picked; a fixed port that fails to bind
    // becomes −1, and either failure is caught below.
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
    // Called only after binding, since widenBacklog acts on the bound socket.
    impl->server.widenBacklog(SOMAXCONN);
    // The thread only reads `impl`, which outlives it because the destructor joins it through
    // stop.
    impl->thread = std::thread([this] { impl->server.listen_after_bind(); });
    // stop() only reaches a server that runs: wait until it does.
    while (!impl->server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void SyncService::stop()
{
    // A thread that was never started, or was already joined, is not joinable, so a second call,
    // or a call after a failed start, does nothing.
    if (impl->thread.joinable())
    {
        impl->server.stop();
        impl->thread.join();
    }
}

// 0 before start; after a failed start it may be −1.
int SyncService::port() const
{
    return impl->boundPort;
}

std::string SyncService::baseUrl() const
{
    // Uses the address as given in Options together with the bound port.
    return "http://" + impl->options.address + ":" + std::to_string(impl->boundPort) + "/api/";
}

std::optional<std::string> SyncService::lastCode(const std::string& email) const
{
    std::lock_guard<std::mutex> lock(impl->codesMutex);
    // Folding makes any spelling of the address find its code. Only the newest code sent since
    // start is kept, and it is never read from the database.
    const auto found = impl->lastCodes.find(folded(email));
    if (found == impl->lastCodes.end())
        return std::nullopt;
    return found->second;
}
} // namespace syncservice
