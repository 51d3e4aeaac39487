// What the build tells the tests: where the tool and the trees are and how the build was
// configured. The configure writes the values into buildinfo.cpp in the build tree, and writes it
// only when one of them changes, so that only that file is compiled again.
#pragma once

namespace buildinfo {

extern const char* const toolPath;  // the built elflookup
extern const char* const sourceDir;
extern const char* const binaryDir;
extern const char* const version;  // the project's version
extern const char* const cmake;    // the cmake and cpack of this build
extern const char* const cpack;
extern const char* const sampleSkipped;  // why the 32-bit sample was not made, or empty

}  // namespace buildinfo
