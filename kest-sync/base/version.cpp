/*
 * Turns the build's KEST_VERSION macro into one linkable string constant.
 */
#include "base/version.h"

#ifndef KEST_VERSION
#error "KEST_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace kest {

const char* const kVersion = KEST_VERSION;

}  // namespace kest
