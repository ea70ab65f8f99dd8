#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tilt {

// Count, mean, spread and extremes of a stream of values in one pass. Welford's update keeps
// the spread as the sum of squared distances from the running mean, so a small spread over a
// large offset is not lost to cancellation as it is with a sum of squares; two summaries merge
// exactly (Chan's formula), which lets coarse buckets be built from fine ones.
struct RunningStats {
    qint64 count = 0;
    double mean = 0.0;
    double m2 = 0.0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    void add(double value)
    {
        ++count;
        const double delta = value - mean;
        mean += delta / double(count);
        m2 += delta * (value - mean);
        min = std::min(min, value);
        max = std::max(max, value);
    }

    void merge(const RunningStats &other)
    {
        if (other.count == 0)
            return;
        if (count == 0) {
            *this = other;
            return;
        }
        const double n = double(count) + double(other.count);
        const double delta = other.mean - mean;
        mean += delta * double(other.count) / n;
        m2 += other.m2 + delta * delta * double(count) * double(other.count) / n;
        count += other.count;
        min = std::min(min, other.min);
        max = std::max(max, other.max);
    }

    bool isEmpty() const { return count == 0; }
    // The sample standard deviation (n - 1); 0 for fewer than two values.
    double stddev() const { return count > 1 ? std::sqrt(std::max(0.0, m2) / double(count - 1)) : 0.0; }
};

} // namespace tilt
