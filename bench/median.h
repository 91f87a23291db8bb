// The middle of a benchmark's rounds: robust against the odd round that the machine's other
// work slowed down, where a mean would follow it. And the tail: the value that `fraction` of the
// samples do not exceed (nearest rank).
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    size_t rank = size_t(std::ceil(fraction * double(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}
