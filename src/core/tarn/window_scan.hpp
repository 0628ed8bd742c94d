// Window scan of hierarchical perturbation: grid arithmetic, window scoring and selection.
//
// The scan itself is backend-free: a saliency map and per-axis interpolation weights come in as plain
// buffers, the selected windows (cell rectangles and selection flags, in scan order) go
// out. The torch and tensorflow saliency modules differ only in the weights (each
// backend's own resize), the variance divisor and the exact tensor formula they hand in
// for near-ties.
#pragma once

#include <tarn/arg_checks.hpp>
#include <tarn/core.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarn::window_scan {

// Cells per side of the starting grid and the largest depth that an image side allows:
// num_cells = int(max(ceil(log2(dim)), 1) / 2), base_max_depth = int(log2(dim / num_cells)) - 1.
// A side below 2 gives no starting cell (num_cells 0, base_max_depth -1).
struct Grid {
    long num_cells = 0;
    long base_max_depth = -1;
};

inline Grid grid_for(long dim) {
    Grid grid;
    const double halvings = std::max(std::ceil(std::log2(static_cast<double>(dim))), 1.0);
    grid.num_cells = static_cast<long>(halvings / 2.0);
    if (grid.num_cells > 0) {
        grid.base_max_depth =
            static_cast<long>(std::log2(static_cast<double>(dim) / static_cast<double>(grid.num_cells))) - 1;
    }
    return grid;
}

// One window of the grid: cell columns [x1, x2) and cell rows [y1, y2), with its
// selection flags (one per target row, or one for every row when a single comparison
// decides).
struct Window {
    long x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::vector<unsigned char> rows;
};

// The window at grid column x and row y, both from -1 to num_cells - 1: two by two
// cells inside the grid, one cell along a border.
inline Window window_at(long x, long y, long num_cells) {
    Window w;
    w.x1 = std::max(0L, x);
    w.y1 = std::max(0L, y);
    w.x2 = std::min(x + 2, num_cells);
    w.y2 = std::min(y + 2, num_cells);
    return w;
}

// Pixel rectangle that a window's perturbed copy replaces, from the rounded-down cell
// sizes: the last rows and columns beyond num_cells * cell size are never replaced.
struct Rect {
    long top = 0, bottom = 0, left = 0, right = 0;
};

inline Rect pixel_rect(const Window& w, long y_cell_dim, long x_cell_dim) {
    return Rect{w.y1 * y_cell_dim, w.y2 * y_cell_dim, w.x1 * x_cell_dim, w.x2 * x_cell_dim};
}

// Interpolation weights along one image axis: weight[k * pixels + i] is the weight of
// cell k at pixel i when a mask on the cell grid is scaled to the image (the backend's
// resize of the identity matrix), and [lo[k], hi[k]) the pixels where it is not zero.
template <typename T>
struct Axis {
    long cells = 0, pixels = 0;
    std::vector<T> weight;
    std::vector<long> lo, hi;
    bool nonnegative = true;

    Axis(const T* table, long cells_, long pixels_)
        : cells(cells_), pixels(pixels_), weight(table, table + cells_ * pixels_), lo(cells_, 0), hi(cells_, 0) {
        for (long k = 0; k < cells; ++k) {
            const T* row = weight.data() + k * pixels;
            long first = pixels, last = -1;
            for (long i = 0; i < pixels; ++i) {
                if (row[i] != T(0)) {
                    first = std::min(first, i);
                    last = i;
                }
                if (row[i] < T(0)) nonnegative = false;
            }
            if (last >= 0) {
                lo[k] = first;
                hi[k] = last + 1;
            }
        }
    }

    // The scaled profile of cells [k1, k2) over its support [from, to): the sum of the
    // cells' weights at each pixel, in cell order. An empty support gives from == to.
    void profile(long k1, long k2, std::vector<T>& out, long& from, long& to) const {
        from = pixels;
        to = 0;
        for (long k = k1; k < k2; ++k) {
            if (lo[k] >= hi[k]) continue;
            from = std::min(from, lo[k]);
            to = std::max(to, hi[k]);
        }
        if (from >= to) {
            from = to = 0;
            out.clear();
            return;
        }
        out.assign(static_cast<std::size_t>(to - from), T(0));
        for (long k = k1; k < k2; ++k) {
            const T* row = weight.data() + k * pixels;
            for (long i = from; i < to; ++i) out[i - from] += row[i];
        }
    }
};

// How a window's score is formed from the window-weighted map.
struct Rule {
    // false: per row, the maximum of the weighted map clipped below at 0 (one score per row);
    // true: minus the variance of the rows' maxima (one score for all rows).
    bool variance = false;
    // Variance divisor: rows - ddof (1 for the unbiased variance, 0 for the population one).
    long ddof = 1;
};

// The backend's own tensor formula for one window's scores (one per row, or one), used
// where the buffer arithmetic lies within rounding of the threshold.
using ExactScores = std::function<std::vector<double>(const Window&)>;

// Scores windows against a map of `rows` planes of height x width values and selects
// those whose score reaches the threshold (per row, or the single one).
//
// Scores are formed over each window's support only, with the scaled window mask taken
// as the outer product of the two axis profiles: this equals the full-size tensor formula
// within a few units of rounding. Where a score lies that close to its threshold, the
// window is decided by the exact formula instead, so the selection is the one the tensor
// formula makes. A map with a non-finite value, or none given, is scored by the exact
// formula throughout (non-finite values reach every pixel there).
template <typename T>
class Scanner {
public:
    Scanner(const T* map, long rows, long height, long width, const Axis<T>* ys, const Axis<T>* xs,
            std::vector<double> threshold, Rule rule, ExactScores exact)
        : map_(map), rows_(rows), height_(height), width_(width), ys_(ys), xs_(xs),
          threshold_(std::move(threshold)), rule_(rule), exact_(std::move(exact)) {
        exact_only_ = map_ == nullptr || ys_ == nullptr || xs_ == nullptr;
        if (!exact_only_) {
            const std::size_t n = static_cast<std::size_t>(rows_ * height_ * width_);
            for (std::size_t k = 0; k < n && !exact_only_; ++k) exact_only_ = !std::isfinite(map_[k]);
        }
    }

    // Scores the windows of grid column x, rows y from -1 to num_cells - 1 in order, and
    // appends the selected ones to `selected`.
    void scan_column(long x, long num_cells, std::vector<Window>& selected) {
        for (long y = -1; y < num_cells; ++y) {
            Window w = window_at(x, y, num_cells);
            if (decide(w)) selected.push_back(std::move(w));
        }
    }

    // Windows decided by the exact formula so far.
    long exact_count() const { return exact_count_; }

private:
    bool compare_all(Window& w, const std::vector<double>& scores) const {
        bool any = false;
        w.rows.assign(threshold_.size(), 0);
        for (std::size_t k = 0; k < threshold_.size() && k < scores.size(); ++k) {
            w.rows[k] = scores[k] >= threshold_[k] ? 1 : 0;
            any = any || w.rows[k];
        }
        return any;
    }

    bool decide_exactly(Window& w) {
        ++exact_count_;
        return compare_all(w, exact_(w));
    }

    static bool near(double score, double threshold, double slack) {
        return std::fabs(score - threshold) <= slack;
    }

    bool decide(Window& w) {
        if (exact_only_) return decide_exactly(w);
        constexpr double eps = std::numeric_limits<T>::epsilon();
        long ylo, yhi, xlo, xhi;
        ys_->profile(w.y1, w.y2, r_, ylo, yhi);
        xs_->profile(w.x1, w.x2, c_, xlo, xhi);
        const bool empty = ylo >= yhi || xlo >= xhi;
        const bool full = ylo == 0 && yhi == height_ && xlo == 0 && xhi == width_;
        const bool nonnegative = ys_->nonnegative && xs_->nonnegative;

        maxima_.assign(static_cast<std::size_t>(rows_), 0.0);
        settled_.assign(static_cast<std::size_t>(rows_), false);
        for (long row = 0; row < rows_; ++row) {
            T best = -std::numeric_limits<T>::infinity();
            bool all_zero = true;
            const T* plane = map_ + row * height_ * width_;
            for (long i = ylo; i < yhi; ++i) {
                const T ri = r_[static_cast<std::size_t>(i - ylo)];
                const T* line = plane + i * width_;
                for (long j = xlo; j < xhi; ++j) {
                    const T v = line[j];
                    all_zero = all_zero && v == T(0);
                    const T weighted = (ri * c_[static_cast<std::size_t>(j - xlo)]) * v;
                    best = std::max(best, weighted);
                }
            }
            // Outside the support the weighted map is 0.
            if (empty) best = T(0);
            else if (!full) best = std::max(best, T(0));
            maxima_[row] = static_cast<double>(best);
            // A zero score is exact where the map is zero over the support, or where no
            // weight is negative (then a product is zero in both forms alike).
            settled_[row] = all_zero || empty || (nonnegative && best == T(0));
        }

        if (!rule_.variance) {
            std::vector<double> scores(static_cast<std::size_t>(rows_));
            for (long row = 0; row < rows_; ++row) {
                const double s = std::max(maxima_[row], 0.0);
                scores[row] = s;
                const double t = threshold_[static_cast<std::size_t>(row)];
                if (!settled_[row] && near(s, t, 8 * eps * std::max(std::fabs(s), std::fabs(t)))) {
                    return decide_exactly(w);
                }
            }
            return compare_all(w, scores);
        }

        double mean = 0.0, spread = 0.0, largest = 0.0, squares = 0.0;
        bool all_exact = true;
        for (long row = 0; row < rows_; ++row) {
            mean += maxima_[row];
            largest = std::max(largest, std::fabs(maxima_[row]));
            all_exact = all_exact && settled_[row];
        }
        mean /= static_cast<double>(rows_);
        for (long row = 0; row < rows_; ++row) {
            const double d = maxima_[row] - mean;
            squares += d * d;
            spread += std::fabs(d);
        }
        const double divisor = static_cast<double>(rows_ - rule_.ddof);
        const double variance = squares / divisor;
        const double score = -static_cast<double>(static_cast<T>(variance));
        const double t = threshold_.at(0);
        const double slack = 8 * eps * (std::fabs(variance) + std::fabs(t) + 2 * largest * spread / divisor);
        // One row: its variance is 0 (or undefined, with divisor 0) in every form alike.
        if (rows_ == 1) all_exact = true;
        if (!all_exact && near(score, t, slack)) return decide_exactly(w);
        return compare_all(w, {score});
    }

    const T* map_;
    long rows_, height_, width_;
    const Axis<T>* ys_;
    const Axis<T>* xs_;
    std::vector<double> threshold_;
    Rule rule_;
    ExactScores exact_;
    bool exact_only_ = false;
    long exact_count_ = 0;
    std::vector<T> r_, c_;
    std::vector<double> maxima_;
    std::vector<bool> settled_;  // per row: the score is exact as it stands
};

// Whether a window's contribution, drop x |scaled inverse mask - 1| x selection flag, is
// exactly zero at every pixel: every row's drop is 0, or finite with its flag off (the
// weights are finite, so each product is +0 and adding it changes no value).
inline bool adds_nothing(const std::vector<double>& drops, const std::vector<unsigned char>& flags) {
    for (std::size_t row = 0; row < drops.size(); ++row) {
        const bool selected = flags.size() == 1 ? flags[0] != 0 : (row < flags.size() && flags[row] != 0);
        if (drops[row] == 0.0) continue;
        if (!selected && std::isfinite(drops[row])) continue;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- module side

// The number of depths to run: `max_depth` as given, where -1 or anything above what the
// image allows means every depth the image allows.
// Any count below 1 but -1 runs no depth (0 stands for all of them).
inline long resolve_max_depth(const py::object& given, long base_max_depth) {
    if (equals(given, py::int_(-1)) || compare(given, py::int_(base_max_depth), Py_GT)) return base_max_depth;
    if (compare(given, py::int_(1), Py_LT)) return 0;
    return py::cast<long>(checked(PyNumber_Index(given.ptr())));
}

// Side of the "blur" substrate's kernel: the square root of the image's largest extent
// (batch and channels included), rounded down, plus 1 when even.
inline long blur_kernel_side(const std::vector<long>& extents) {
    long largest = 0;
    for (long extent : extents) largest = std::max(largest, extent);
    long side = static_cast<long>(std::sqrt(static_cast<double>(largest)));
    if (side % 2 == 0) side += 1;
    return side;
}

// Why no depth of windows can complete, or "" when one can (checked once the grid is known).
// `needs_two_rows`: the threshold mode compares target rows with a sample variance.
inline std::string no_depth_reason(long height, long width, long dim, const py::object& given_max_depth,
                                   long max_depth, long base_max_depth, long num_classes, bool needs_two_rows) {
    if (dim < 4) {
        return "the image is " + std::to_string(height) + " x " + std::to_string(width) +
               " pixels; its smaller side must be at least 4 pixels for one depth of windows";
    }
    if (max_depth < 1) {
        return "max_depth " + tarn::repr(given_max_depth) + " runs no depth; give -1 for every depth the image "
               "allows (" + std::to_string(base_max_depth) + ") or a count from 1";
    }
    if (num_classes == 0) return "the target mask has no rows, so there is nothing to score";
    if (needs_two_rows && num_classes < 2) {
        return "threshold_mode 'var' compares the target rows with one another and needs at least two of them; "
               "the target mask has 1";
    }
    return "";
}

// Refuses the call; the refusal of an `input` that reads as channels last (its smaller
// "side" then often its channels) carries the note that says how to move the axis.
[[noreturn]] inline void no_completed_depth(const std::string& why, py::handle input) {
    arg_checks::refuse_noting_layout("no depth can complete: " + why, input);
}

// Whether `buffer` can be read through data() as one block of T values in C order with
// the given shape: elements of T in native byte order, C-contiguous, aligned. A view
// (reversed, transposed, strided or broadcast), a byte-swapped or other-typed copy, or an
// array of another shape cannot.
template <typename T>
bool is_block(const py::array& buffer, std::initializer_list<long> shape) {
    if (!py::array_t<T, py::array::c_style>::check_(buffer)) return false;
    if (buffer.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
    py::ssize_t axis = 0;
    for (long extent : shape) {
        if (buffer.shape(axis++) != extent) return false;
    }
    return reinterpret_cast<std::uintptr_t>(buffer.data()) % alignof(T) == 0;
}

// The progress bars of one depth, made by the bar factory `progress` (tqdm): each over its
// iterable, labelled "depth <depth>/<max_depth> <stage>" ("scan" over the grid's columns,
// "windows" over the selected windows) so that the stages and depths can be told apart, and
// cleared once done (leave=False): a finished depth leaves no line on the console.
struct DepthBars {
    py::object progress;
    long depth = 0, max_depth = 0;

    py::object operator()(py::handle iterable, const char* stage) const {
        const std::string label =
            "depth " + std::to_string(depth) + "/" + std::to_string(max_depth) + " " + stage;
        return progress(iterable, "desc"_a = label, "leave"_a = false);
    }
};

// One depth's scan over the grid's columns, under the depth's "scan" bar.
// The map (num_classes x 1 x height x width) and the axis weights (num_cells x height,
// num_cells x width) are read from the host buffers when each of them is a block of T of
// that shape (is_block), and copied before the scan starts; otherwise, or without buffers
// (null), every window is scored by `exact`. Returns the selected windows in scan order.
template <typename T>
std::vector<Window> scan_windows(const DepthBars& bars, const py::array* map_host, const py::array* y_table,
                                 const py::array* x_table, long num_classes, long height, long width,
                                 long num_cells, std::vector<double> threshold, Rule rule, const ExactScores& exact) {
    const bool readable = map_host && y_table && x_table &&
                          is_block<T>(*map_host, {num_classes, 1, height, width}) &&
                          is_block<T>(*y_table, {num_cells, height}) && is_block<T>(*x_table, {num_cells, width});
    std::vector<T> map;
    std::unique_ptr<Axis<T>> ys, xs;
    if (readable) {
        const T* first = static_cast<const T*>(map_host->data());
        map.assign(first, first + num_classes * height * width);
        ys = std::make_unique<Axis<T>>(static_cast<const T*>(y_table->data()), num_cells, height);
        xs = std::make_unique<Axis<T>>(static_cast<const T*>(x_table->data()), num_cells, width);
    }
    Scanner<T> scanner(readable ? map.data() : nullptr, num_classes, height, width, ys.get(), xs.get(),
                       std::move(threshold), rule, exact);

    std::vector<Window> selected;
    py::object columns = bars(import_cached("builtins").attr("range")(-1, num_cells), "scan");
    for (py::handle x : columns) scanner.scan_column(py::cast<long>(x), num_cells, selected);
    return selected;
}

// One depth's scan (scan_windows) with the map read to the host and each axis's weights
// from `weights(pixels)`: in float, or in double where `doubles` allows it and the map is
// in double. A map in neither leaves every window to `exact` (and no weights are read).
inline std::vector<Window> scan_depth(const DepthBars& bars, const py::array& map_host,
                                      const std::function<py::array(long)>& weights, bool doubles,
                                      long num_classes, long height, long width, long num_cells,
                                      const std::vector<double>& threshold, Rule rule, const ExactScores& exact) {
    const bool in_float = is_block<float>(map_host, {num_classes, 1, height, width});
    const bool in_double = !in_float && doubles && is_block<double>(map_host, {num_classes, 1, height, width});
    if (!in_float && !in_double) {
        return scan_windows<float>(bars, nullptr, nullptr, nullptr, num_classes, height, width, num_cells,
                                   threshold, rule, exact);
    }
    const py::array y_table = weights(height);
    const py::array x_table = width == height ? y_table : weights(width);
    if (in_float) {
        return scan_windows<float>(bars, &map_host, &y_table, &x_table, num_classes, height, width, num_cells,
                                   threshold, rule, exact);
    }
    return scan_windows<double>(bars, &map_host, &y_table, &x_table, num_classes, height, width, num_cells,
                                threshold, rule, exact);
}

}  // namespace tarn::window_scan
