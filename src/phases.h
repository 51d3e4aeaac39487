// An opt-in timer of the run's phases, for the benchmark only: built with ELFLOOKUP_PHASES defined
// (the CMake option of that name), the tool writes one line per phase on standard error at exit,
// "phase NAME SECONDS", each phase timed from the end of the one before it (the first from the
// start of the process's entry). In every other build the marks compile to nothing.
#pragma once

#ifdef ELFLOOKUP_PHASES

#include <chrono>
#include <cstdio>

namespace phases {

struct Mark {
    const char* name;
    std::chrono::steady_clock::time_point at;
};

inline Mark marks[16];
inline int count = 0;

inline void mark(const char* name) {
    if (count < 16) marks[count++] = {name, std::chrono::steady_clock::now()};
}

inline void report() {
    for (int i = 1; i < count; ++i) {
        std::chrono::duration<double> d = marks[i].at - marks[i - 1].at;
        std::fprintf(stderr, "phase %s %.6f\n", marks[i].name, d.count());
    }
}

}  // namespace phases

#define ELFLOOKUP_PHASE(name) ::phases::mark(name)
#define ELFLOOKUP_PHASE_REPORT() ::phases::report()

#else

#define ELFLOOKUP_PHASE(name) ((void)0)
#define ELFLOOKUP_PHASE_REPORT() ((void)0)

#endif
