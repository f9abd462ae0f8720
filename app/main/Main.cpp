#include "tovanel/TovanelApplication.h"
#include "tovanel/Utf8Text.h"

#include <cstring>
#include <string>
#include <vector>

// JUCE's entry point (what START_JUCE_APPLICATION writes), given the arguments as well-formed UTF-8:
// JUCE turns each argument into a String on trust, and ill-formed bytes there would overrun its
// buffer. Creates the application object and runs the message loop.
int main(int argc, char* argv[])
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(tovanel::wellFormedUtf8(argv[i], std::strlen(argv[i])));
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);

    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase*
    { return new tovanel::TovanelApplication(); };
    return juce::JUCEApplicationBase::main(argc, pointers.data());
}
