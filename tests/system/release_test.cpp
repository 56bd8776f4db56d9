// A release names its version in three places: the project, CHANGELOG.md
// and the Debian changelog, which gives the package its version. The three
// must agree, or a package would carry one number and its notes another.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

// The first line of the file at relative (from the top of the source tree)
// that matches pattern, and the pattern's first group in it; empty when no
// line matches.
std::string first_match(const char* relative, const std::regex& pattern)
{
    std::ifstream file(fs::path(UDP_CLIENT_SOURCE_DIR) / relative);
    std::smatch found;
    for (std::string line; std::getline(file, line);)
        if (std::regex_match(line, found, pattern))
            return found[1].str();
    return {};
}

TEST(ReleaseTest, ProjectChangelogAndPackageNameOneVersion)
{
    const std::string project = UDP_CLIENT_VERSION;
    // Changes under way stand above the release, under "## Unreleased".
    const std::string notes = first_match("CHANGELOG.md", std::regex(R"(## ([0-9][^ ]*)( .*)?)"));
    const std::string package =
        first_match("packaging/changelog", std::regex(R"(udp-client \(([^)]*)\) .*)"));
    EXPECT_EQ(notes, project) << "the newest release in CHANGELOG.md is not the project's version";
    EXPECT_EQ(package, project) << "packaging/changelog's newest entry is not the project's version";
}

}  // namespace
