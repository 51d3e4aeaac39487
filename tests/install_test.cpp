// What an installation puts in place, by `cmake --install` into a prefix and by the Debian package
// that CPack makes, and that the tool installed there runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::readFile;
using testutil::runTool;
using testutil::TempDir;

const std::string binaryDir = buildinfo::binaryDir;
const std::string sample = binaryDir + "/sample";

// The installed tool gives every kind of line on the sample, and the usage line.
// Without the sample the install is still checked, and the test is skipped after the usage line.
void expectRuns(const std::string& tool) {
    EXPECT_EQ(runTool({}, {.argv0 = "elflookup", .program = tool}),
              (testutil::Outcome{"usage: elflookup <ELF file> [hexaddr1 ... hexaddrN]\n", "", 1}));
    if (*testutil::sampleSkipped()) {
        GTEST_SKIP() << "the 32-bit sample was not built: " << testutil::sampleSkipped();
    }
    EXPECT_EQ(runTool({sample, "8049010", "804a00a", "804b060", "zz"}, {.program = tool}),
              testutil::prints("0x8049010: in [0x8049003, 37] function advance + 13 (.text)\n"
                               "0x804a00a: in [0x804a000, 26] section .rodata\n"
                               "0x804b060 not found\n"
                               "zz: expected a hexadecimal address\n"));
}

TEST(Install, PutsTheToolAndItsPageUnderThePrefix) {
    TempDir prefix;
    auto r = runTool({"--install", binaryDir, "--strip", "--prefix", prefix.path().string()},
                     {.program = buildinfo::cmake});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    fs::path tool = prefix.path() / "bin/elflookup";
    fs::path page = prefix.path() / "share/man/man1/elflookup.1";
    ASSERT_TRUE(fs::is_regular_file(tool));
    EXPECT_NE(fs::status(tool).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(readFile(page.string()), readFile(binaryDir + "/elflookup.1"));
    expectRuns(tool.string());
}

// Makes the Debian package in the directory and returns its path, or fails the test.
std::string makeDebianPackage(const TempDir& out) {
    auto made = runTool(
        {"-G", "DEB", "-B", out.path().string(), "--config", binaryDir + "/CPackConfig.cmake"},
        {.program = buildinfo::cpack});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    for (const auto& entry : fs::directory_iterator(out.path())) {
        if (entry.path().extension() == ".deb") return entry.path().string();
    }
    ADD_FAILURE() << "no package in " << out.path() << "\n" << made.out;
    return "";
}

TEST(Install, DebianPackageHoldsTheToolAndItsPage) {
    if (!testutil::onPath("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    TempDir out;
    std::string deb = makeDebianPackage(out);
    ASSERT_NE(deb, "");

    auto fields = runTool({"-f", deb, "Package", "Version"}, {.program = "dpkg-deb"});
    EXPECT_EQ(fields.out, std::string("Package: elflookup\nVersion: ") + buildinfo::version + "\n");
    auto maintainer = runTool({"-f", deb, "Maintainer"}, {.program = "dpkg-deb"});
    EXPECT_NE(maintainer.out, "");

    // Debian policy: the pages compressed, the copyright and changelog under the package's doc.
    auto listing = runTool({"-c", deb}, {.program = "dpkg-deb"});
    for (const char* file : {"bin/elflookup", "share/man/man1/elflookup.1.gz",
                             "share/doc/elflookup/copyright", "share/doc/elflookup/changelog.gz"}) {
        EXPECT_NE(listing.out.find(std::string(" ./usr/") + file + "\n"), std::string::npos)
            << file << " missing from\n"
            << listing.out;
    }

    fs::path root = out.path() / "root";
    auto unpacked = runTool({"-x", deb, root.string()}, {.program = "dpkg-deb"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    auto page = runTool({"-dc", (root / "usr/share/man/man1/elflookup.1.gz").string()},
                        {.program = "gzip"});
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.out, readFile(binaryDir + "/elflookup.1"));
    expectRuns((root / "usr/bin/elflookup").string());
}

// Debian's policy checker finds no error in the package.
TEST(Install, DebianPackagePassesLintian) {
    if (!testutil::onPath("lintian")) GTEST_SKIP() << "lintian is not installed";
    TempDir out;
    std::string deb = makeDebianPackage(out);
    ASSERT_NE(deb, "");
    auto lint = runTool({"--fail-on", "error", deb}, {.program = "lintian"});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
}

}  // namespace
