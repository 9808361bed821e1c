#pragma once

#include <algorithm>
#include <vector>

namespace velvora::bench {

// The middle of the measured values (the mean of the two middle ones for an even count), so that
// neither a lucky nor a disturbed run decides a figure the user waits for.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace velvora::bench
