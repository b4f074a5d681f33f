// The program's version, as the build's project version sets it (CMakeLists.txt).
#pragma once

namespace kest {

extern const char* const kVersion;

}  // namespace kest
