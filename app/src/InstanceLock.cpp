#include "tovanel/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tovanel
{
InstanceLock::InstanceLock(const juce::File& lockFile)
{
    lockFile.getParentDirectory().createDirectory();
    const int fd = ::open(lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return;
    }
    handle = fd;
}

InstanceLock::~InstanceLock()
{
    if (handle >= 0)
    {
        ::flock(handle, LOCK_UN);
        ::close(handle);
    }
}
} // namespace tovanel
