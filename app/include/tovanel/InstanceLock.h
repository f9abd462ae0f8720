#pragma once

#include <juce_core/juce_core.h>

namespace tovanel
{
/** One running instance per user: an exclusive lock on a file in the application's folder.

    JUCE's own single-instance lock lives in /var/tmp and so is machine-wide: one user's program (or
    a test run under another HOME) would keep every other user's from starting. This lock follows the
    user's application-data folder instead. The operating system drops it when the process ends, so a
    crash never leaves a stale lock. */
class InstanceLock
{
  public:
    /** Tries to take the lock on `lockFile` (created with mode 0600 if needed) without waiting. */
    explicit InstanceLock(const juce::File& lockFile);
    ~InstanceLock();

    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    /** True when this process holds the lock. */
    bool isHeld() const noexcept { return handle >= 0; }
    /** True when another process holds the lock: another instance runs. */
    bool isHeldByAnotherProcess() const noexcept { return heldElsewhere; }
    /** Why the lock could be neither taken nor found held (the lock file cannot be made or opened,
        or the file system refuses locks), naming the file; empty otherwise. */
    const juce::String& failure() const noexcept { return failureText; }

  private:
    int handle = -1;
    bool heldElsewhere = false;
    juce::String failureText;
};
} // namespace tovanel
