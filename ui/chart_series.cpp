// Prepared series: samples copied once, with two trees over them that find the lowest and the
// highest sample of any stretch, so that drawing a long series costs about the plot's width.
#include "ui/chart.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

namespace chart {

namespace {

// Of two samples (-1 is none), the one whose y comes first by `before` (std::less: the lower y;
// std::greater: the higher); the earlier one where the two are equal, so that every way of
// combining stretches picks the same sample.
template <typename Before>
std::int32_t pick(const double* ys, std::int32_t a, std::int32_t b, Before before) {
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    if (ys[a] != ys[b])
        return before(ys[a], ys[b]) ? a : b;
    return std::min(a, b);
}

std::int32_t lower(const double* ys, std::int32_t a, std::int32_t b) {
    return pick(ys, a, b, std::less<double>());
}

std::int32_t higher(const double* ys, std::int32_t a, std::int32_t b) {
    return pick(ys, a, b, std::greater<double>());
}

// The sample `combine` picks among [begin, end) from `tree` (`leaves` leaves, the root at 1):
// up from both ends at once, taking in each node that lies wholly inside the range.
template <typename Combine>
int query(const std::vector<std::int32_t>& tree, int leaves, int begin, int end, Combine combine) {
    std::int32_t best = -1;
    for (int l = begin + leaves, r = end + leaves; l < r; l /= 2, r /= 2) {
        if (l & 1)
            best = combine(best, tree[l++]);
        if (r & 1)
            best = combine(best, tree[--r]);
    }
    return best;
}

} // namespace

Series::Series(const double* xs, const double* ys, int count) {
    // Ids tell series apart where one may take the place (and the address) of another.
    static std::atomic<std::uint64_t> made{0};
    id_ = ++made;
    count = std::max(count, 0);
    xs_.assign(xs, xs + count);
    ys_.assign(ys, ys + count);
    ordered_ = true;
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) {
            ordered_ = false;
            continue;
        }
        if (i > 0 && !(xs[i] >= xs[i - 1]))
            ordered_ = false;
        x0 = std::min(x0, xs[i]);
        x1 = std::max(x1, xs[i]);
        y0 = std::min(y0, ys[i]);
        y1 = std::max(y1, ys[i]);
    }
    hasExtent_ = x0 <= x1;
    if (hasExtent_) {
        xExtent_ = Range{x0, x1};
        yExtent_ = Range{y0, y1};
    }
    if (!ordered_ || count == 0)
        return;
    leaves_ = 1;
    while (leaves_ < count)
        leaves_ *= 2;
    low_.assign(2 * static_cast<std::size_t>(leaves_), -1);
    high_.assign(2 * static_cast<std::size_t>(leaves_), -1);
    for (int i = 0; i < count; ++i)
        low_[leaves_ + i] = high_[leaves_ + i] = i;
    for (int v = leaves_ - 1; v >= 1; --v) {
        low_[v] = lower(ys_.data(), low_[2 * v], low_[2 * v + 1]);
        high_[v] = higher(ys_.data(), high_[2 * v], high_[2 * v + 1]);
    }
}

bool Series::extent(Range& x, Range& y) const {
    if (!hasExtent_)
        return false;
    x = xExtent_;
    y = yExtent_;
    return true;
}

int Series::lowest(int begin, int end) const {
    IM_ASSERT(ordered_ && 0 <= begin && begin < end && end <= size());
    return query(low_, leaves_, begin, end,
                 [ys = ys_.data()](std::int32_t a, std::int32_t b) { return lower(ys, a, b); });
}

int Series::highest(int begin, int end) const {
    IM_ASSERT(ordered_ && 0 <= begin && begin < end && end <= size());
    return query(high_, leaves_, begin, end,
                 [ys = ys_.data()](std::int32_t a, std::int32_t b) { return higher(ys, a, b); });
}

} // namespace chart
