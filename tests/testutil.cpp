/*
 * Gives the tests their file and process plumbing, with runTool at the centre. It prepares
 * arguments and environment, then forks; the child redirects its streams to files and takes on the
 * requested limits before it executes the program, and the parent waits and reads the files back.
 * Captured output lives in a TempDir that goes when runTool returns, so it is handed over as
 * strings. CappedSink stands apart as a stdio stream that fails on demand.
 */
#include "testutil.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "elflookup-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form does not throw when a file cannot be removed; an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string p = (path_ / name).string();
    writeFile(p, bytes);
    return p;
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> toolArgs(const std::string& file,
                                  const std::vector<std::string>& addresses) {
    std::vector<std::string> args = {file};
    args.insert(args.end(), addresses.begin(), addresses.end());
    return args;
}

const char* toolPath() {
    return buildinfo::toolPath;
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::FILE* CappedSink::open() {
    auto write = [](void* cookie, const char* bytes, std::size_t size) -> ssize_t {
        auto* sink = static_cast<CappedSink*>(cookie);
        // With room 10 and 8 bytes taken, a write of 5 keeps 2 and sets ENOSPC, and the next one
        // finds n at 0 and is refused.
        std::size_t n = std::min(size, sink->room - sink->taken.size());
        if (n < size) errno = ENOSPC;
        if (n == 0) return -1;
        sink->taken.append(bytes, n);
        return static_cast<ssize_t>(n);
    };
    auto close = [](void* cookie) -> int {
        auto* sink = static_cast<CappedSink*>(cookie);
        sink->closed = true;
        if (!sink->closeFails) return 0;
        errno = EIO;
        return -1;
    };
    // The stream holds a pointer to this object, so the sink has to stay in place until the stream
    // is closed.
    std::FILE* f = fopencookie(this, "w", {nullptr, write, nullptr, close});
    if (f) std::setvbuf(f, nullptr, buffering, 0);
    return f;
}

RunResult runTool(const std::vector<std::string>& args, const RunOptions& options) {
    TempDir dir;
    std::string outPath = options.stdoutPath.value_or((dir.path() / "out").string());
    std::string errPath = (dir.path() / "err").string();
    std::string inPath = options.stdinPath.value_or("/dev/null");
    std::string program = options.program.value_or(toolPath());

    std::vector<std::string> argvStore;
    argvStore.push_back(options.argv0.value_or(program));
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so argvStore must not grow from here on.
    for (std::string& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        // Keeping the '=' in name makes the match exact: an option PATH=/x replaces PATH but
        // leaves PATHS=1 alone.
        std::string name = var.substr(0, var.find('=') + 1);
        bool replaced = false;
        for (const std::string& o : options.env)
            replaced = replaced || o.starts_with(name);
        if (!replaced) envStore.push_back(var);
    }
    envStore.insert(envStore.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (std::string& v : envStore)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The files are opened before any change of user, because a directory made by mkdtemp is
        // open only to its owner. The descriptors stay usable afterwards.
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups.
        if (options.asNobody &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(kCannotRun);
        }
        if (options.fileSizeLimit) {
            struct rlimit limit = {*options.fileSizeLimit, *options.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            signal(SIGXFSZ, SIG_IGN);  // kept across exec, so the write fails instead
        }
        if (options.addressSpaceLimit) {
            struct rlimit limit = {*options.addressSpaceLimit, *options.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
        }
        if (options.oneCpu) {
            cpu_set_t cpus;
            if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
            int first = 0;
            // Ends at the lowest CPU in the mask: with CPUs 2 and 3 allowed, first becomes 2.
            while (!CPU_ISSET(first, &cpus))
                ++first;
            CPU_ZERO(&cpus);
            CPU_SET(first, &cpus);
            if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvpe(program.c_str(), argv.data(), envp.data());  // a bare name is looked up on PATH
        // Reached only when exec fails. _exit skips the exit handlers and buffered output that the
        // child inherited from the parent.
        _exit(options.asNobody ? kCannotRun : 127);
    }
    int wstatus = 0;
    struct rusage usage {};
    // wait4 reports the usage of this child alone, so earlier runs do not affect the peak.
    wait4(pid, &wstatus, 0, &usage);
    RunResult r;
    r.maxRssKiB = usage.ru_maxrss;
    // A process ended by signal 9 gives 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (!options.stdoutPath) r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

RunResult runMeasured(const std::vector<std::string>& args) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appending keeps the settings already there: "a=1" becomes "a=1:poison_heap=0". runTool then
    // puts this entry in place of the inherited one.
    std::string options = asan ? std::string(asan) + ":poison_heap=0" : "poison_heap=0";
    return runTool(args, {.env = {"ASAN_OPTIONS=" + options}});
}

Outcome prints(std::string out) {
    return {std::move(out), "", 0};
}

Outcome failsWith(const std::string& message) {
    return {"", "Error: " + message + "\n", 1};
}

// GoogleTest finds this overload by argument-dependent lookup. PrintToString quotes and escapes
// the texts, so a stray newline shows up in a failure.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{out " << ::testing::PrintToString(o.out) << ", err " << ::testing::PrintToString(o.err)
        << ", status " << o.status << "}";
}

void PrintTo(const RunResult& r, std::ostream* os) {
    PrintTo(Outcome{r.out, r.err, r.status}, os);
}

}  // namespace testutil
