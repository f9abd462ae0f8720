// The stand-in sync service under load: requests per second for a library pull and a library push
// of a 2,000-track cloud library, side by side with a settings pull as the smallest authenticated
// request, and the process's memory. One client with keep-alive, and four clients at once. Then the
// time a settings pull takes (each on a connection of its own, as the program makes them) when the
// service is idle, while 6 clients log in by password in a loop, and while 40 connections send
// their headers slowly; both from addresses other than the measured client's (one address holds at
// most 8 connections).
// Usage: syncservice_bench [seconds per measurement, default 2]

#include "syncservice/SyncService.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// A cloud library as the program writes it (multi-line, CR LF, every key of a track).
std::string library(int tracks)
{
    std::string text = "{\r\n  \"tracks\": [\r\n";
    for (int i = 0; i < tracks; ++i)
    {
        const std::string name =
            "Artist " + std::to_string(i % 97) + " - Track " + std::to_string(i) + ".mp3";
        text += std::string(i == 0 ? "" : ",\r\n") + "    {\r\n      \"id\": \"" + name +
                "\",\r\n      \"kind\": \"local\",\r\n      \"title\": \"Track " + std::to_string(i) +
                "\",\r\n      \"artist\": \"Artist " + std::to_string(i % 97) +
                "\",\r\n      \"duration\": 213.41678004535147,\r\n      \"bpm\": 124.03,\r\n"
                "      \"firstBeat\": 0.2438095238095238,\r\n      \"camelot\": \"8A\",\r\n      \"loudDb\": "
                "-8.2,\r\n"
                "      \"mixIn\": 16,\r\n      \"mixOut\": 384,\r\n      \"fileName\": \"" +
                name +
                "\",\r\n      \"calibration\": {\r\n        \"manual\": false,\r\n        "
                "\"first_beat_offset_s\": 0.0,"
                "\r\n        \"bpm_scale\": 1.0,\r\n        \"nudge_ms\": 0.0,\r\n        \"downbeat_beat\": "
                "0\r\n"
                "      }\r\n    }";
    }
    return text + "\r\n  ],\r\n  \"playlists\": []\r\n}";
}

long statusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

// Requests per second of `request` over the given time, from `clients` clients at once.
double rate(int clients, double seconds, const std::function<bool(httplib::Client&)>& request, int port)
{
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back(
            [&]
            {
                httplib::Client client("127.0.0.1", port);
                client.set_keep_alive(true);
                client.set_tcp_nodelay(true);
                client.set_decompress(false); // the program's client asks for no compression either
                while (std::chrono::steady_clock::now() < end)
                {
                    if (!request(client))
                        failed = true;
                    ++done;
                }
            });
    for (auto& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed)
        std::printf("  (some requests failed)\n");
    return static_cast<double>(done.load()) / elapsed;
}
// Median and 99th percentile, in milliseconds, of settings pulls one after another, each on a new
// connection, over the given time (at least 50 pulls).
void pullTimes(const char* label, double seconds, const httplib::Headers& auth, int port)
{
    std::vector<double> ms;
    int failed = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end || ms.size() < 50)
    {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        const auto start = std::chrono::steady_clock::now();
        const auto r = client.Get("/api/settings", auth);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!r || r->status != 200)
            ++failed;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s %10.2f %10.2f %8zu %8d\n", label, ms[ms.size() / 2], ms[(ms.size() * 99) / 100],
                ms.size(), failed);
}

// A connection from `from` that sends a request line, then one header byte every half second, and
// starts again whenever the service closes it; until `stop`.
void slowHeaders(int port, const char* from, const std::atomic<bool>& stop)
{
    while (!stop)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        bool open = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        const std::string line = "GET /api/settings HTTP/1.1\r\n";
        open = open && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0;
        while (open && !stop)
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) > 0)
                break; // an answer (too many connections) or the end of the connection
            open = ::send(fd, "X", 1, MSG_NOSIGNAL) == 1;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const long rssStart = statusKb("VmRSS:");

    syncservice::Options options;
    options.sendCode = [](const std::string&, const std::string&) {};
    // Every login of the loops below hashes its password (310,000 rounds) instead of meeting the
    // limit per client address.
    options.passwordLoginsPerClient = 1 << 30;
    syncservice::SyncService service(options);
    std::string error;
    if (!service.start(error))
    {
        std::fprintf(stderr, "cannot start: %s\n", error.c_str());
        return 1;
    }
    httplib::Client setup("127.0.0.1", service.port());
    setup.Post("/api/auth/send-code", R"({"email":"bench@example.com"})", "application/json");
    const std::string code = service.lastCode("bench@example.com").value_or("");
    const auto login = setup.Post(
        "/api/auth/verify", R"({"email":"bench@example.com","code":")" + code + "\"}", "application/json");
    const std::string& answer = login->body;
    const auto at = answer.find("\"token\":\"") + 9;
    const std::string token = answer.substr(at, answer.find('"', at) - at);
    // As the program's client: no compression asked for.
    const httplib::Headers auth = {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "identity"}};

    const std::string body = library(2000);
    setup.Post("/api/library", auth, body, "application/json");
    setup.Post("/api/settings", auth, R"({"settings":{"transitionType":"structure","autoDJ":false}})",
               "application/json");

    const auto pull = [&](httplib::Client& c)
    {
        const auto r = c.Get("/api/library", auth);
        return r && r->status == 200 && r->body.size() > body.size();
    };
    const auto push = [&](httplib::Client& c)
    {
        const auto r = c.Post("/api/library", auth, body, "application/json");
        return r && r->status == 200;
    };
    const auto settings = [&](httplib::Client& c)
    {
        const auto r = c.Get("/api/settings", auth);
        return r && r->status == 200;
    };

    std::printf("stand-in sync service, library of 2,000 tracks = %.2f MB, %.1f s per measurement\n",
                static_cast<double>(body.size()) / 1e6, seconds);
    std::printf("%-16s %14s %14s\n", "request", "1 client /s", "4 clients /s");
    for (const auto& [name, request] :
         std::vector<std::pair<const char*, std::function<bool(httplib::Client&)>>>{
             {"settings pull", settings}, {"library pull", pull}, {"library push", push}})
    {
        const double one = rate(1, seconds, request, service.port());
        const double four = rate(4, seconds, request, service.port());
        std::printf("%-16s %14.0f %14.0f\n", name, one, four);
    }
    std::printf("memory: resident %ld kB (at start %ld kB), peak %ld kB\n", statusKb("VmRSS:"), rssStart,
                statusKb("VmHWM:"));

    const std::string password = R"({"newPassword":"bench-password","confirmPassword":"bench-password"})";
    setup.Post("/api/auth/password-set", auth, password, "application/json");
    std::printf("\nsettings pull, a new connection each  median ms    p99 ms    pulls   failed\n");
    pullTimes("idle", seconds, auth, service.port());
    {
        std::atomic<bool> stop{false};
        std::atomic<long> logins{0};
        std::vector<std::thread> loops;
        for (int i = 0; i < 6; ++i)
            loops.emplace_back(
                [&]
                {
                    // Other users: from an address of their own, as the slow connections below.
                    httplib::Client c("127.0.0.1", service.port());
                    c.set_socket_options(
                        [](socket_t sock)
                        {
                            sockaddr_in local{};
                            local.sin_family = AF_INET;
                            inet_pton(AF_INET, "127.0.0.3", &local.sin_addr);
                            ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
                        });
                    while (!stop)
                        if (const auto r = c.Post("/api/auth/password-login",
                                                  R"({"email":"bench@example.com","password":"bench-password"})",
                                                  "application/json");
                            r && r->status == 200)
                            ++logins;
                });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pullTimes("6 password-login loops", seconds, auth, service.port());
        stop = true;
        for (auto& t : loops)
            t.join();
        std::printf("  (%ld logins done meanwhile)\n", logins.load());
    }
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> slow;
        for (int i = 0; i < 40; ++i)
            slow.emplace_back([&] { slowHeaders(service.port(), "127.0.0.2", stop); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pullTimes("40 slow-header connections", seconds, auth, service.port());
        stop = true;
        for (auto& t : slow)
            t.join();
    }
    service.stop();
    return 0;
}
