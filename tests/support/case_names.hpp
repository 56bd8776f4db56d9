// Rows of test tables by name: a table's row type derives from named_row,
// whose name is the case's name in test listings and failure messages.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace test {

// The base of every table's row type. GoogleTest shows a parameter through
// a PrintTo that it finds by argument-dependent lookup, which looks in the
// namespaces of the row's base classes too: this one brings the PrintTo
// below to rows declared anywhere, an unnamed namespace included. The name
// converts from a literal, so that a row's braces start with its name as a
// plain aggregate's do.
struct named_row {
    // cppcheck-suppress noExplicitConstructor
    named_row(const char* row_name) : name(row_name) {}
    const char* name;
};

template <class Case>
concept named_case = requires(const Case& row)
{
    {
        row.name
        } -> std::convertible_to<std::string_view>;
};

// Shows a row by its name, not by its bytes.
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
