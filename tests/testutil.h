// Helpers shared by the tests: scratch directories and running the built tool as a process.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "buildinfo.h"

namespace testutil {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes bytes to a file in the directory and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::filesystem::path path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;     // the exit status, or 128 + the signal that ended the process
    long maxRssKiB = 0;  // the process's peak resident memory
};

struct RunOptions {
    std::optional<std::string> argv0;       // default: the binary's path
    std::optional<std::string> stdoutPath;  // default: captured
    std::optional<std::string> stdinPath;   // default: /dev/null
    std::optional<std::string>
        program;                   // default: the built elflookup; a bare name is found on PATH
    std::vector<std::string> env;  // NAME=value entries that replace or join the environment
    bool asNobody = false;         // run as the unprivileged user 65534; status 125 when that fails
    // The most bytes the program may write to any one file: a write past it is cut short there and
    // the next one fails with EFBIG (RLIMIT_FSIZE, with SIGXFSZ ignored).
    std::optional<unsigned long> fileSizeLimit;
    std::optional<unsigned long> addressSpaceLimit;  // bytes of address space (RLIMIT_AS)
    bool oneCpu = false;  // run on the first CPU this process may use, alone
};

// The status runTool gives when the child could not become nobody or could not run the program.
inline constexpr int kCannotRun = 125;

// Runs the tool (or options.program) with args after argv[0] and captures standard output, standard
// error and status.
RunResult runTool(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs the tool for its peak memory. AddressSanitizer poisons the shadow of every fresh heap block,
// which makes the shadow of a reserved 4 GiB block resident: that is the sanitizer's cost, not the
// tool's, so this run goes without heap poisoning. Builds without the sanitizer ignore the
// variable.
RunResult runMeasured(const std::vector<std::string>& args);

// What a run is checked against, as one value: EXPECT_EQ(runTool(args), prints(lines)) shows all
// three parts of both sides when any of them differs. The peak memory is not compared.
struct Outcome {
    std::string out;
    std::string err;
    int status = 0;
    bool operator==(const Outcome&) const = default;
};

// A run that handled every argument: these lines on standard output, nothing on standard error.
Outcome prints(std::string out);
// A run that ended at the top level with this message and nothing on standard output.
Outcome failsWith(const std::string& message);

inline bool operator==(const RunResult& r, const Outcome& o) {
    return Outcome{r.out, r.err, r.status} == o;
}
void PrintTo(const Outcome& o, std::ostream* os);
void PrintTo(const RunResult& r, std::ostream* os);

// A stream that takes room bytes and then fails with ENOSPC, buffered as buffering says (unbuffered
// by default, so that each write the caller makes reaches it at once). The C library does not
// retry a short write to such a stream, so a write it cuts short says ENOSPC itself, as the retry
// on a full device would. With closeFails, closing it fails with EIO once every byte is written,
// as a network file system can report a lost write only at close.
struct CappedSink {
    std::size_t room;
    std::string taken;
    int buffering = _IONBF;
    bool closeFails = false;
    bool closed = false;

    std::FILE* open();
};

// The tool's command line after argv[0]: the file, then the address arguments.
std::vector<std::string> toolArgs(const std::string& file,
                                  const std::vector<std::string>& addresses);

// The built tool, as the build tells the tests.
const char* toolPath();

// Why the build made no 32-bit sample (build/sample), or empty when it made one.
inline const char* sampleSkipped() {
    return buildinfo::sampleSkipped;
}

// Whether a program of this name is on PATH now, as runTool would find it.
bool onPath(const std::string& program);

}  // namespace testutil
