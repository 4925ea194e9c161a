// The library's version, set by the build from the project's version.
#include "asymopt.h"

extern "C" const char *asymopt_version(void) { return ASYMOPT_VERSION_STRING; }
