// The examples of the README and the manual page are run, and what they show must be what the tool
// prints, byte for byte.
//
// README.md: a ```sh block whose last line runs build/elflookup (alone, after build steps joined
// with &&, or as the command of xargs) is an example: its lines run as one script, the build steps
// left out; the next fenced block, which has no language, is its output.
// The manual page: in an .EX block, each "$ " line is a command and the lines up to the next one
// are its output.
//
// Commands run under /bin/sh in a scratch directory where build/ is this build tree, demo/ is the
// source's demo/, sample is the sample program, libthumb.so is the ARM library below, and
// elflookup on PATH is the built tool. Standard output and standard error go to one file, as a
// terminal shows both.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "elfwriter.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::runTool;
using testutil::TempDir;

struct Example {
    std::string where;  // file and line, for the failure report
    std::string command;
    std::string output;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& line : lines)
        s += line + "\n";
    return s;
}

struct Fence {
    std::size_t line;  // 1-based line of the opening fence
    std::string info;
    std::vector<std::string> lines;
};

std::vector<Fence> fencedBlocks(const std::vector<std::string>& lines) {
    std::vector<Fence> blocks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("```", 0) != 0) continue;
        Fence f{i + 1, lines[i].substr(3), {}};
        for (++i; i < lines.size() && lines[i] != "```"; ++i)
            f.lines.push_back(lines[i]);
        blocks.push_back(f);
    }
    return blocks;
}

// The part of a command line that runs the built tool, after any build steps before it.
std::optional<std::string> toolCommand(const std::string& line) {
    const std::string tool = "build/elflookup ";
    std::size_t at = line.rfind("&& " + tool);
    if (at != std::string::npos) return line.substr(at + 3);
    if (line.rfind(tool, 0) == 0 || line.find(" " + tool) != std::string::npos) return line;
    return std::nullopt;
}

std::vector<Example> readmeExamples(const std::string& path) {
    std::vector<Fence> blocks = fencedBlocks(splitLines(readFile(path)));
    std::vector<Example> examples;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].info != "sh" || blocks[i].lines.empty()) continue;
        std::optional<std::string> command = toolCommand(blocks[i].lines.back());
        if (!command) continue;
        std::string where = "README.md:" + std::to_string(blocks[i].line);
        if (i + 1 == blocks.size() || !blocks[i + 1].info.empty()) {
            ADD_FAILURE() << where << ": the example has no plain ``` block of output after it";
            continue;
        }
        std::vector<std::string> script = blocks[i].lines;
        script.back() = *command;
        examples.push_back({where, joinLines(script), joinLines(blocks[i + 1].lines)});
    }
    return examples;
}

// The text that a line of an .EX block stands for; only the escapes the page uses are known.
std::optional<std::string> unescapeRoff(const std::string& line) {
    struct Escape {
        std::string roff;
        std::string text;
    };
    static const std::vector<Escape> escapes = {
        {"\\-", "-"}, {"\\(aq", "'"}, {"\\e", "\\"}, {"\\&", ""},
        {"\\fB", ""}, {"\\fI", ""},   {"\\fR", ""},  {"\\fP", ""},
    };
    std::string text;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '\\') {
            text += line[i++];
            continue;
        }
        bool known = false;
        for (const Escape& e : escapes) {
            if (line.compare(i, e.roff.size(), e.roff) == 0) {
                text += e.text;
                i += e.roff.size();
                known = true;
                break;
            }
        }
        if (!known) return std::nullopt;
    }
    return text;
}

std::vector<Example> manualExamples(const std::string& path) {
    std::vector<std::string> lines = splitLines(readFile(path));
    std::vector<Example> examples;
    bool inExample = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string where = "elflookup.1:" + std::to_string(i + 1);
        if (!inExample) {
            inExample = lines[i] == ".EX";
            continue;
        }
        if (lines[i] == ".EE") {
            inExample = false;
            continue;
        }
        if (lines[i].empty() || lines[i][0] == '.' || lines[i][0] == '\'') {
            ADD_FAILURE() << where << ": a request or an empty line inside .EX";
            continue;
        }
        std::optional<std::string> text = unescapeRoff(lines[i]);
        if (!text) {
            ADD_FAILURE() << where << ": an escape the examples test does not know";
            continue;
        }
        if (text->rfind("$ ", 0) == 0) {
            examples.push_back({where, text->substr(2), ""});
        } else if (examples.empty()) {
            ADD_FAILURE() << where << ": output before the first command";
        } else {
            examples.back().output += *text + "\n";
        }
    }
    return examples;
}

// An ARM shared library as GNU ld lays one out: a Thumb function (odd value), an ARM one, and the
// typed absolute _DYNAMIC and _GLOBAL_OFFSET_TABLE_ that ld gives every ARM PIE and library.
std::string thumbLibrary() {
    testelf::ElfImage image;
    image.type = ET_DYN;
    image.machine = EM_ARM;
    image.sections = {
        {.name = ".text", .addr = 0x1000, .size = 0x40, .contents = std::string(0x40, '\0')},
        {.name = ".dynamic",
         .addr = 0x2000,
         .size = 0x40,
         .flags = SHF_ALLOC | testelf::SHF_WRITE,
         .contents = std::string(0x40, '\0')},
    };
    image.symbols = {
        {.name = "_DYNAMIC",
         .value = 0x2000,
         .type = STT_OBJECT,
         .bind = testelf::STB_LOCAL,
         .shndx = testelf::SHN_ABS},
        {.name = "_GLOBAL_OFFSET_TABLE_",
         .value = 0x2040,
         .type = STT_OBJECT,
         .bind = testelf::STB_LOCAL,
         .shndx = testelf::SHN_ABS},
        {.name = "thumb_fn", .value = 0x1001, .size = 0x20, .section = ".text"},
        {.name = "arm_fn", .value = 0x1020, .size = 0x20, .section = ".text"},
    };
    testelf::RawElf raw = image.layout();
    raw.sections[raw.symtabIndex()].sh_info = 3;  // the first global symbol, after the locals
    return raw.bytes();
}

// The scratch directory the commands run in, laid out as the comment at the top says.
class ExampleDir {
public:
    ExampleDir() {
        dir_.write("libthumb.so", thumbLibrary());
        fs::create_symlink(buildinfo::binaryDir, dir_.path() / "build");
        fs::create_symlink(fs::path(buildinfo::sourceDir) / "demo", dir_.path() / "demo");
        fs::create_symlink(fs::path(buildinfo::binaryDir) / "sample", dir_.path() / "sample");
        fs::create_directory(dir_.path() / "bin");
        fs::create_symlink(testutil::toolPath(), dir_.path() / "bin" / "elflookup");
    }

    // Runs one command line and returns what it wrote on standard output and standard error.
    std::string run(const std::string& command) const {
        std::string outPath = (dir_.path() / ".out").string();
        std::string path = (dir_.path() / "bin").string() + ":" + std::getenv("PATH");
        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || out < 0 || chdir(dir_.path().c_str()) != 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            setenv("PATH", path.c_str(), 1);
            setenv("LC_ALL", "C", 1);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return readFile(outPath);
    }

private:
    TempDir dir_;
};

// Every example runs on the sample, so without it there is nothing to compare.
void checkExamples(const std::vector<Example>& examples) {
    ASSERT_FALSE(examples.empty()) << "no examples found";
    if (*testutil::sampleSkipped()) {
        GTEST_SKIP() << "the 32-bit sample was not built: " << testutil::sampleSkipped();
    }
    ExampleDir dir;
    for (const Example& e : examples) {
        SCOPED_TRACE(e.where + ": " + e.command);
        EXPECT_EQ(dir.run(e.command), e.output);
    }
}

std::string manualPage() {
    return std::string(buildinfo::binaryDir) + "/elflookup.1";
}

TEST(Docs, ReadmeExamplesShowWhatTheToolPrints) {
    checkExamples(readmeExamples(std::string(buildinfo::sourceDir) + "/README.md"));
}

TEST(Docs, ManualExamplesShowWhatTheToolPrints) {
    checkExamples(manualExamples(manualPage()));
}

TEST(Docs, ManualPageCarriesTheProjectVersion) {
    std::string page = readFile(manualPage());
    EXPECT_NE(page.find("\n.TH ELFLOOKUP 1 "), std::string::npos);
    EXPECT_NE(page.find(std::string(" \"elflookup ") + buildinfo::version + "\" "),
              std::string::npos);
    EXPECT_EQ(page.find('@'), std::string::npos) << "a template variable is left unfilled";
}

// groff -ww warns about every questionable construct; a page that renders must do so in silence.
TEST(Docs, ManualPageRendersWithoutWarnings) {
    if (!testutil::onPath("groff")) GTEST_SKIP() << "groff is not installed";
    EXPECT_EQ(runTool({"-ww", "-z", "-man", manualPage()}, {.program = "groff"}),
              testutil::prints(""));
}

}  // namespace
