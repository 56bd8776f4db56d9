// Table rows show by name in test listings and failure messages. GoogleTest
// finds a row's printer by argument-dependent lookup, in the namespace of the
// row's type, so a test file includes this header inside the unnamed
// namespace that holds its rows, after case_names.hpp: it brings that
// header's PrintTo there. It has no include guard, since each such namespace
// needs the declaration of its own; clang-tidy does not follow the lookup.
using test::PrintTo;  // NOLINT(misc-unused-using-decls)
