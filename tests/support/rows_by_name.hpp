// For a table whose row type does not derive from test::named_row
// (case_names.hpp): included inside the unnamed namespace that holds such
// rows, after case_names.hpp, it brings that header's PrintTo there, where
// argument-dependent lookup finds it for rows of that namespace alone. It
// has no include guard, since each such namespace needs the declaration of
// its own; clang-tidy does not follow the lookup. A row that derives from
// named_row needs neither.
using test::PrintTo;  // NOLINT(misc-unused-using-decls)
