/*
 * Holds an exclusive, non-blocking flock on a lock file for the object's lifetime. A lock held by
 * another process sets heldElsewhere, and any other failure is described in failureText.
 */
#include "tovanel/InstanceLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovanel
{
InstanceLock::InstanceLock(const juce::File& lockFile)
{
    lockFile.getParentDirectory().createDirectory();
    const juce::String path = lockFile.getFullPathName();
    // O_CLOEXEC keeps the descriptor, and with it the lock, from being inherited by programs this
    // process starts.
    const int fd = ::open(path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        failureText = "cannot open the lock file " + path + ": " + juce::String(std::strerror(errno));
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        // Only a lock someone holds means another instance; any other refusal is a fault of its own.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            heldElsewhere = true;
        else
            failureText = "cannot lock " + path + ": " + juce::String(std::strerror(error));
        return;
    }
    handle = fd;
}

InstanceLock::~InstanceLock()
{
    // handle is set only after a successful lock, so only a lock actually held is released and
    // closed.
    if (handle >= 0)
    {
        ::flock(handle, LOCK_UN);
        ::close(handle);
    }
}
} // namespace tovanel
