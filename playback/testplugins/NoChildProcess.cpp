// The test plug-ins start no processes inside their host. Their own JUCE would: its window system,
// on the plug-in's message thread, answers an event about any other client's window by creating its
// Desktop, whose dark-mode and display-scale probes run gsettings (and dconf) through fork(). Forking
// a host whose other threads are busy is unsafe: under AddressSanitizer the child can wait for ever
// on an allocator lock another thread held at the fork, and outlives the test. The link sends the
// plug-in's calls of fork() here; JUCE then takes what it takes without those tools (a light theme,
// the scale from the screen's resolution), as on a machine without them.

#include <cerrno>
#include <sys/types.h>

extern "C" __attribute__((visibility("hidden"))) pid_t __wrap_fork()
{
    errno = ENOSYS;
    return -1;
}
