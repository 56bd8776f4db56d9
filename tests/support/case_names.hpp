// Rows of test tables by name: a table's row type has a `name` member, the
// case's name in test listings and failure messages.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace test {

template <class Case>
concept named_case = requires(const Case& row)
{
    {
        row.name
        } -> std::convertible_to<std::string_view>;
};

// Shows a row by its name, not by its bytes. GoogleTest finds it by
// argument-dependent lookup, so a test file brings it into the namespace of
// its rows with `using test::PrintTo;`.
template <named_case Case>
void PrintTo(const Case& row, std::ostream* out)
{
    *out << row.name;
}

// The name generator for INSTANTIATE_TEST_SUITE_P: each case is named after
// its row.
struct case_name {
    template <named_case Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const
    {
        return std::string(info.param.name);
    }
};

}  // namespace test
