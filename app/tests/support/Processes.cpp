/*
 * Starts child processes with posix_spawn and collects what they write, and builds a private JACK
 * server from such children. Spawned gives the child the parent's environment plus overrides minus
 * removals and points its standard output, and optionally its error, at a pipe; a reader thread
 * appends whatever arrives to a locked string until the pipe closes. Exit is learnt by polling
 * waitpid without blocking, and the code is cached once seen. PrivateJackServer names its server
 * per process and instance, sets JACK_DEFAULT_SERVER here, starts jackd on the dummy backend and
 * polls jack_wait until it reports running.
 */
#include "support/Processes.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovanel::apptest
{
Spawned::Spawned(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 bool mergeStandardError, const SpawnExtras& extras)
{
    // Sorted map: env overrides inherited values, and unsetVariables are erased last, so they win
    // even over env; entries without '=' are dropped.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env)
        vars[k] = v;
    for (const auto& name : extras.unsetVariables)
        vars.erase(name);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars)
        envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // Non-const copies give the char* pointers posix_spawn takes, and they stay alive until the
    // call returns.
    std::vector<std::string> argCopy = args;
    for (auto& s : argCopy)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    // On failure pid stays -1, so started() is false and the destructor does nothing.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (mergeStandardError)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    else if (!extras.standardErrorFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, extras.standardErrorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0)
    {
        pid = -1;
        ::close(fds[0]);
        return;
    }
    readFd = fds[0];
    // Capturing this is sound because Spawned cannot be copied and its destructor joins the thread
    // before the members go.
    reader = std::thread(
        [this]
        {
            char buffer[4096];
            for (;;)
            {
                const ssize_t n = ::read(readFd, buffer, sizeof buffer);
                // Zero means every writer has closed the pipe; a read error ends the thread too.
                if (n <= 0)
                    break;
                const juce::ScopedLock sl(lock);
                collected.append(buffer, static_cast<std::size_t>(n));
            }
        });
}

Spawned::~Spawned()
{
    if (pid > 0 && !hasExited())
    {
        ::kill(pid, SIGKILL);
        waitForExit(10000);
    }
    if (reader.joinable())
        reader.join();
    if (readFd >= 0)
        ::close(readFd);
}

void Spawned::signal(int sig)
{
    // Once the exit has been reaped the PID may belong to another process, so no signal is sent
    // then.
    if (pid > 0 && code < 0)
        ::kill(pid, sig);
}

bool Spawned::hasExited()
{
    if (pid <= 0)
        return true;
    if (code >= 0)
        return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
    {
        // A child ended by SIGKILL (9) gives 137.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    return false;
}

bool Spawned::waitForExit(int timeoutMs)
{
    // Polls every 10 ms against a deadline on JUCE's millisecond counter.
    const juce::uint32 end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!hasExited())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        juce::Thread::sleep(10);
    }
    // Joining waits until the pipe closes, so output() afterwards holds everything that was
    // written.
    if (reader.joinable())
        reader.join();
    return true;
}

std::string Spawned::output()
{
    const juce::ScopedLock sl(lock);
    // Returns a copy taken under the lock, so callers may read while the reader appends.
    return collected;
}

namespace
{
// Together with the PID this keeps names unique, such as "tovanel-test-4242-0" and then "-1" for a
// second server in the same process.
std::atomic<int> serverCount{0};

std::string findProgram(const char* name)
{
    // Only these three folders are searched, not PATH; an empty string means not found.
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}
} // namespace

PrivateJackServer::PrivateJackServer(int sampleRate, int periodFrames)
    : rate(sampleRate), period(periodFrames)
{
    serverName = "tovanel-test-" + std::to_string(::getpid()) + "-" + std::to_string(serverCount++);
    ::setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    start();
}

PrivateJackServer::~PrivateJackServer()
{
    stop(SIGTERM);
}

bool PrivateJackServer::start()
{
    // Cleared first so isRunning is false after any failed start.
    ready = false;
    const std::string jackd = findProgram("jackd");
    const std::string jackWait = findProgram("jack_wait");
    if (jackd.empty() || jackWait.empty())
        return false;
    server = std::make_unique<Spawned>(std::vector<std::string>{jackd, "--no-realtime", "-n", serverName,
                                                                "-d", "dummy", "-r", std::to_string(rate),
                                                                "-p", std::to_string(period)},
                                       std::map<std::string, std::string>{}, true);
    if (!server->started())
        return false;
    // jack_wait -c checks once whether the server answers; ask until it does.
    for (int attempt = 0; attempt < 100 && !server->hasExited(); ++attempt)
    {
        Spawned check({jackWait, "-s", serverName, "-c"}, {}, true);
        // "running" also appears inside "not running", so both must be checked.
        if (check.waitForExit(5000) && check.output().find("running") != std::string::npos &&
            check.output().find("not running") == std::string::npos)
        {
            ready = true;
            return true;
        }
        juce::Thread::sleep(50);
    }
    return false;
}

void PrivateJackServer::stop(int sig)
{
    ready = false;
    if (server == nullptr)
        return;
    server->signal(sig);
    // After ten seconds without exit the signal becomes SIGKILL.
    if (!server->waitForExit(10000))
    {
        server->signal(SIGKILL);
        server->waitForExit(10000);
    }
    // Destroying the Spawned joins its reader and closes the pipe.
    server.reset();
}

bool PrivateJackServer::restart()
{
    stop(SIGTERM);
    return start();
}
} // namespace tovanel::apptest
