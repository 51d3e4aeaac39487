#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The first sh block of the README runs the tool on the sample the build links, and the block after
// it shows what that prints. Both are read from the README itself, so it cannot drift.
TEST(Readme, FirstCommandPrintsWhatTheReadmeShows) {
    std::string readme = testutil::readFile(ELFLOOKUP_README);
    std::size_t block = readme.find("```sh\n");
    ASSERT_NE(block, std::string::npos);
    std::size_t lineEnd = readme.find('\n', block + 6);
    std::string command = readme.substr(block + 6, lineEnd - block - 6);
    const std::string run = "build/elflookup build/sample";
    std::size_t at = command.find(run);
    ASSERT_NE(at, std::string::npos) << command;
    std::vector<std::string> args = {ELFLOOKUP_SAMPLE};
    std::istringstream words(command.substr(at + run.size()));
    for (std::string w; words >> w;) args.push_back(w);

    std::size_t shown = readme.find("```\n", readme.find("```\n", lineEnd) + 4);
    ASSERT_NE(shown, std::string::npos);
    std::size_t shownEnd = readme.find("```", shown + 4);
    std::string expected = readme.substr(shown + 4, shownEnd - shown - 4);

    auto r = testutil::runTool(args);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
