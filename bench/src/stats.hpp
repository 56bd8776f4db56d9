// Order statistics over repetitions and over single round trips.
#pragma once

#include <vector>

namespace bench {

struct summary {
    double median = 0;
    double min = 0;
    double max = 0;
};

// The value below which a fraction share (0..1) of values lies, by nearest
// rank. values must not be empty; it is reordered.
double percentile(std::vector<double>& values, double share);

// Median, least and greatest of values, which must not be empty.
summary summarize(std::vector<double> values);

}  // namespace bench
