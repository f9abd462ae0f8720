#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tovanel::apptest
{
/** What else a child may be given: variables taken out of its environment, and a file that
    receives its standard error (when not merged with its output). */
struct SpawnExtras
{
    std::vector<std::string> unsetVariables;
    std::string standardErrorFile;
};

/** A child process started with its own environment changes, its standard output (and error)
    collected, stopped only by its own PID. */
class Spawned
{
  public:
    /** Starts `args[0]` (a path) with the arguments; `env` entries replace or add variables. */
    Spawned(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            bool mergeStandardError = false, const SpawnExtras& extras = {});
    ~Spawned(); // SIGKILL and reap if still running

    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool started() const noexcept { return pid > 0; }
    pid_t processId() const noexcept { return pid; }
    /** Sends a signal to this process alone. */
    void signal(int sig);
    /** Waits for the end; false on time-out (the process keeps running). */
    bool waitForExit(int timeoutMs);
    bool hasExited();
    /** Exit code, or 128 + signal when a signal ended it; -1 while running. */
    int exitCode() const noexcept { return code; }
    /** Everything it wrote so far. Thread-safe. */
    std::string output();

  private:
    pid_t pid = -1;
    int code = -1;
    int readFd = -1;
    std::thread reader;
    juce::CriticalSection lock;
    std::string collected;
};

/** A JACK server of its own (dummy backend, no real time) under a unique name, for tests that need a
    real audio device. Started and stopped by PID; the name goes into JACK_DEFAULT_SERVER for the
    test process and is handed to child processes through environment(). */
class PrivateJackServer
{
  public:
    explicit PrivateJackServer(int sampleRate, int period = 512);
    ~PrivateJackServer();

    /** True once the server answers clients. */
    bool isRunning() const noexcept { return server != nullptr && ready; }
    const std::string& name() const noexcept { return serverName; }
    std::map<std::string, std::string> environment() const { return {{"JACK_DEFAULT_SERVER", serverName}}; }
    /** Ends the server with this signal and waits for it (as when it crashes or is stopped). */
    void stop(int sig);
    /** Starts it again under the same name and rate. */
    bool restart();

  private:
    bool start();
    std::string serverName;
    int rate, period;
    std::unique_ptr<Spawned> server;
    bool ready = false;
};
} // namespace tovanel::apptest
