#include "tovanel/JackMessages.h"

#include <dlfcn.h>

#include <initializer_list>

namespace tovanel
{
namespace
{
extern "C" void dropJackMessage(const char*) {}
} // namespace

void silenceJackMessages()
{
    // The same library JUCE's JACK support opens; the handle is kept for the life of the process.
    static void* const library = ::dlopen("libjack.so.0", RTLD_LAZY);
    if (library == nullptr)
        return;
    using SetFunction = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<SetFunction>(::dlsym(library, name)))
            set(dropJackMessage);
}
} // namespace tovanel
