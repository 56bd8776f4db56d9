/*
 * Picks a percentile by partly ordering the caller's own vector, and a median with its extremes by
 * sorting a copy.
 */
#include "stats.hpp"

#include <algorithm>
#include <cmath>

namespace bench {

double percentile(std::vector<double>& values, double share)
{
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    // Ranks count from 1: five values at share 0.5 give ceil(2.5) = 3, so index 2; share 0 takes
    // the least.
    const std::size_t index = rank == 0 ? 0 : rank - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
}

summary summarize(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    const double median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    return {median, values.front(), values.back()};
}

}  // namespace bench
