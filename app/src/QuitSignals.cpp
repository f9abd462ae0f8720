/*
 * Turns SIGTERM and SIGHUP into a single onQuit call on the message thread. The handler only sets
 * a sig_atomic_t flag, which a 100 ms timer polls. The previous handlers are saved on construction
 * and restored on destruction.
 */
#include "tovanel/QuitSignals.h"

#include <csignal>

namespace tovanel
{
namespace
{
volatile std::sig_atomic_t quitSignalled = 0;

extern "C" void onQuitSignal(int)
{
    quitSignalled = 1;
}

struct sigaction previousTerm, previousHup;
} // namespace

QuitSignals::QuitSignals(std::function<void()> onQuitRequested) : onQuit(std::move(onQuitRequested))
{
    quitSignalled = 0;
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGHUP, &action, &previousHup);
    startTimer(100);
}

QuitSignals::~QuitSignals()
{
    stopTimer();
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGHUP, &previousHup, nullptr);
}

void QuitSignals::timerCallback()
{
    // delivered keeps onQuit to one call even when the signal arrives again.
    if (quitSignalled == 0 || delivered)
        return;
    delivered = true;
    if (onQuit)
        onQuit();
}
} // namespace tovanel
