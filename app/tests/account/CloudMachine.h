#pragma once

// Test support for the cloud sync: the stand-in sync service on loopback, and "machines" — each a
// main component with its own settings file and library, as on two computers.

#include "tovanel/MainComponent.h"

#include "syncservice/SyncService.h"

#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovanel::synctest
{
/** The stand-in service on a loopback port, with its database in a file so that it can be stopped
    and started again on the same port with the same accounts. Counts the requests it answers. */
class StandInService
{
  public:
    explicit StandInService(const juce::File& folder);
    ~StandInService();

    bool start();
    void stop();
    bool isRunning() const { return service != nullptr; }
    std::string baseUrl() const;
    std::string lastCode(const std::string& email) const;
    int requests() const { return requestCount->load(); }
    /** "METHOD /path" of every request answered so far, in the order of the answers. */
    std::vector<std::string> requestLog() const;
    /** Moves the service's clock on (token expiry). */
    void advanceClock(std::int64_t ms) { clockOffsetMs->fetch_add(ms); }
    /** Largest request body taken from the next start on. */
    void limitBodyBytes(std::size_t bytes) { maxBodyBytes = bytes; }

  private:
    juce::File database;
    int port = 0;
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    std::unique_ptr<syncservice::SyncService> service;
    std::shared_ptr<std::atomic<int>> requestCount = std::make_shared<std::atomic<int>>(0);
    struct Log
    {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<std::atomic<std::int64_t>> clockOffsetMs = std::make_shared<std::atomic<std::int64_t>>(0);
};

/** One computer: a home folder with its settings file and "library.json", and the main component
    running on them. HOME follows the machine that is being worked on (JUCE finds the library by it);
    what a machine does by itself later uses the files it opened at start. */
class Machine
{
  public:
    Machine(const juce::File& home, const std::string& baseUrl);
    ~Machine();

    /** Starts the program's main component on this machine's files and waits for its start-up. */
    void start();
    /** Shuts it down as the window would (the library is saved). */
    void stop();
    void restart()
    {
        stop();
        start();
    }
    /** Points HOME at this machine. */
    void enter() const;

    MainComponent& ui() { return *content; }
    AccountComponent& page() { return content->getAccountPanel(); }
    juce::PropertiesFile& settings() { return *properties->getUserSettings(); }
    juce::File libraryFile() const;
    const juce::File& homeFolder() const { return home; }

    /** Turns the message loop until every sync request sent so far is answered. */
    bool settle(int timeoutMs = 20000);
    /** Clicks a button the way JUCE's accessibility and keyboard handlers do, then settles. */
    void click(juce::Button& button);

    /** Signs up (or in) by e-mail code through the page. */
    void loginByCode(StandInService& service, const std::string& email, const std::string& nickname);
    /** Logs in by password through the page. */
    void loginByPassword(const std::string& email, const std::string& password);

  private:
    juce::File home;
    std::string baseUrl;
    std::unique_ptr<juce::ApplicationProperties> properties;
    std::unique_ptr<MainComponent> content;
};

/** Points HOME at a scratch folder for the life of the object and restores it afterwards. */
class ScratchHomes
{
  public:
    explicit ScratchHomes(const juce::String& name);
    ~ScratchHomes();
    juce::File folder(const juce::String& child) const { return root.getChildFile(child); }

  private:
    juce::File root;
    juce::String previousHome;
};

juce::String zh(const char* utf8);
} // namespace tovanel::synctest
