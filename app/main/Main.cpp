#include "tovanel/TovanelApplication.h"

// JUCE's entry point: creates the application object and runs the message loop.
START_JUCE_APPLICATION(tovanel::TovanelApplication)
