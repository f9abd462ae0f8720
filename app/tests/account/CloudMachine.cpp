/*
 * Builds the test harness behind the sync tests. StandInService runs the sync service on loopback
 * with its database in a file, a cheap password hash, a code sender that sends nothing and a clock
 * shifted by a shared offset, and it records every request it answers. ScratchHomes makes a
 * randomly named temporary root and points HOME at it for its lifetime. Machine owns an
 * ApplicationProperties and a MainComponent on its own home folder, and points HOME there before
 * anything that finds files by it. start must run before ui, page or settings are used, and its
 * click and settle helpers turn the message loop until no sync request is outstanding.
 */
#include "CloudMachine.h"

#include "tovanel/AppSettings.h"

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace tovanel::synctest
{
// Decodes the bytes as UTF-8, so u8 literals compare equal to the page's texts; the plain const
// char* constructor of juce::String does not decode them that way.
juce::String zh(const char* utf8)
{
    return juce::String::fromUTF8(utf8);
}

//==================================================================================================

StandInService::StandInService(const juce::File& folder) : database(folder.getChildFile("service.sqlite"))
{
    // The database file is only named in the initializer; its folder has to exist before start
    // hands the path to the service.
    folder.createDirectory();
}

StandInService::~StandInService()
{
    stop();
}

bool StandInService::start()
{
    syncservice::Options options;
    // port is 0 until the first successful start stores the real port, so a later start asks for
    // that same port and a baseUrl taken before a stop stays valid.
    options.port = port;
    options.databasePath = database.getFullPathName().toStdString();
    options.maxBodyBytes = maxBodyBytes;
    options.passwordIterations = 1000; // the tests need no slow hashing
    options.sendCode = [](const std::string&, const std::string&) {};
    // The lambdas capture shared_ptr copies rather than this, so they reach the counters without
    // going through the StandInService object; advanceClock moves the same atomic, so it takes
    // effect on a running service at once.
    auto offset = clockOffsetMs;
    options.clockMs = [offset]
    {
        using namespace std::chrono;
        // For example, advanceClock(40LL * 24 * 3600 * 1000) adds 3,456,000,000 ms to every later
        // reading.
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + offset->load();
    };
    auto count = requestCount;
    auto lines = log;
    options.onRequest = [count, lines](const std::string& method, const std::string& path)
    {
        {
            // requestLog takes the same mutex, so the test thread only ever reads whole entries.
            std::lock_guard<std::mutex> lock(lines->mutex);
            lines->lines.push_back(method + " " + path);
        }
        count->fetch_add(1);
    };

    service = std::make_unique<syncservice::SyncService>(options);
    std::string error;
    if (!service->start(error))
    {
        // ADD_FAILURE is non-fatal; dropping the service keeps isRunning false and makes a later
        // stop do nothing.
        ADD_FAILURE() << "the stand-in service did not start: " << error;
        service.reset();
        return false;
    }
    port = service->port();
    return true;
}

void StandInService::stop()
{
    // This may be called when the service never started or has already stopped; the destructor
    // relies on that.
    if (service != nullptr)
        service->stop();
    service.reset();
}

std::string StandInService::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port) + "/api/";
}

std::vector<std::string> StandInService::requestLog() const
{
    // Returns a copy taken under the lock, so the caller can work on it while the service keeps
    // appending.
    std::lock_guard<std::mutex> lock(log->mutex);
    return log->lines;
}

std::string StandInService::lastCode(const std::string& email) const
{
    // Returns an empty string while the service is stopped, and also when no code was sent to that
    // address.
    if (service == nullptr)
        return {};
    return service->lastCode(email).value_or(std::string());
}

//==================================================================================================

ScratchHomes::ScratchHomes(const juce::String& name)
    : previousHome(juce::SystemStats::getEnvironmentVariable("HOME", {}))
{
    // The random 64-bit suffix keeps repeated or parallel runs with the same name out of each
    // other's folders.
    root = juce::File::getSpecialLocation(juce::File::tempDirectory)
               .getChildFile("tovanel-sync-" + name + "-" +
                             juce::String(juce::Random::getSystemRandom().nextInt64()));
    root.createDirectory();
    setenv("HOME", root.getFullPathName().toRawUTF8(), 1);
}

ScratchHomes::~ScratchHomes()
{
    setenv("HOME", previousHome.toRawUTF8(), 1);
    // Deletes the service database and every machine's home with it, so objects using those
    // folders must be gone before this runs.
    root.deleteRecursively();
}

//==================================================================================================

Machine::Machine(const juce::File& homeIn, const std::string& baseUrlIn) : home(homeIn), baseUrl(baseUrlIn)
{
    home.createDirectory();
}

Machine::~Machine()
{
    stop();
}

void Machine::enter() const
{
    // Overwrites HOME (the last argument is 1), so the most recent enter always wins.
    setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
}

juce::File Machine::libraryFile() const
{
    // The path depends on HOME, so it must point at this machine at the moment of the call.
    enter();
    return EngineAdapter::libraryFile();
}

void Machine::start()
{
    // The settings file is located through HOME, so this must come before the properties are
    // created.
    enter();
    properties = std::make_unique<juce::ApplicationProperties>();
    properties->setStorageParameters(AppSettings::options());
    auto* file = properties->getUserSettings();
    // The base URL is written only when it is missing, so a restart keeps whatever sync keys the
    // previous run or the test left in the file.
    if (!file->containsKey("sync/baseUrl"))
    {
        file->setValue("sync/baseUrl", juce::String(baseUrl));
        file->saveIfNeeded();
    }
    // The component gets a reference to *properties, which is why stop destroys content before
    // properties.
    content = std::make_unique<MainComponent>(*properties, juce::String(), 0);
    content->setSize(1100, 780);
    // The wait result is ignored; after 10 s the machine carries on even if start-up has not
    // finished.
    apptest::pumpMessagesUntil([this] { return content->isStartupComplete(); }, 10000);
}

void Machine::stop()
{
    // Returns early when not started, so an explicit stop followed by the destructor is harmless.
    if (content == nullptr)
        return;
    // HOME is set first so that the save done while the component is destroyed lands in this
    // machine's files.
    enter();
    content.reset();
    // closeFiles writes the settings file before the properties object goes away, so the next
    // start reads what this run left.
    properties->closeFiles();
    properties.reset();
}

bool Machine::settle(int timeoutMs)
{
    // A short turn before waiting lets messages already posted be handled before the outstanding
    // count is checked.
    apptest::pumpMessages(20);
    const bool done =
        apptest::pumpMessagesUntil([this] { return content->getSyncRequestsOutstanding() == 0; }, timeoutMs);
    // Turns the loop once more after the count reaches zero, so work posted by the last answer's
    // handler also runs; the return value only tells whether zero was reached in time.
    apptest::pumpMessages(20);
    return done;
}

void Machine::click(juce::Button& button)
{
    // triggerClick delivers the click through the message loop, so the pump below is what actually
    // runs the button's handler before settle waits on its requests.
    button.triggerClick();
    apptest::pumpMessages(20);
    settle();
}

void Machine::loginByCode(StandInService& service, const std::string& email, const std::string& nickname)
{
    auto& p = page();
    p.emailEditor.setText(juce::String::fromUTF8(email.c_str()));
    click(p.sendCodeButton);
    // A failed ASSERT in this void helper only returns from the helper; the calling test keeps
    // running.
    ASSERT_EQ(p.statusLabel.getText(), zh(u8"验证码已发送到邮箱，10 分钟内有效"));
    // The service's sendCode does nothing, so the code is read back from the service itself.
    p.codeEditor.setText(juce::String(service.lastCode(email)));
    p.nicknameEditor.setText(juce::String::fromUTF8(nickname.c_str()));
    click(p.codeLoginButton);
    ASSERT_TRUE(p.loggedIn) << p.statusLabel.getText();
}

void Machine::loginByPassword(const std::string& email, const std::string& password)
{
    auto& p = page();
    p.emailEditor.setText(juce::String::fromUTF8(email.c_str()));
    p.passwordEditor.setText(juce::String::fromUTF8(password.c_str()));
    click(p.passwordLoginButton);
    ASSERT_TRUE(p.loggedIn) << p.statusLabel.getText();
}
} // namespace tovanel::synctest
