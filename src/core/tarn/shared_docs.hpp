// Help texts that twin modules share word for word, written once.
#pragma once

namespace tarn::docs {

// The centre-weighted mask of `get_mask` (both transform modules), up to its Args section.
inline constexpr const char* centre_mask =
    R"doc(A height x width mask, 1 at the centre, falling linearly along each axis, in [0, 1].

With d = max(height, width), the tent p[r] = 2 * min(r, d - 1 - r), r = 0 .. d - 1, is 0 at
both ends and peaks in the middle (one entry for odd d, two equal ones for even d). The
mask is outer(p, p) resized to height x width (bilinear, half-pixel centres) and min-max
scaled (`normalise`), so mask[y, x] = a[y] * b[x] (up to float32 rounding), a and b each
scaled to a peak of 1: along the longer side (both sides when square) the tent itself,
along a shorter side of n pixels the tent resampled at (k + 0.5) * d / n - 0.5,
k = 0 .. n - 1.

- Maximum: 1 (for d >= 3) at the centre: the middle row for odd height, the two middle
  rows for even height, likewise for columns (1, 2 or 4 cells; 7 x 7: (3, 3); 8 x 8: rows
  and columns 3 and 4; 6 x 10: rows 2 and 3, columns 4 and 5). Each is 1 up to float32
  rounding, and the largest value is exactly 1.0.
- Zeros: the first and last lines across the longer side, and nothing else. On a square
  grid that is the whole border; on a non-square grid only the first and last columns
  (wider than tall) or rows (taller than wide), while the end lines of the shorter side
  stay above 0 between them (6 x 10: rows 0 and 5 peak at 1/11).
- d <= 2 (1 x 1, 1 x 2, 2 x 2, ...): the tent is all zeros, and so is the mask.

)doc";

// The Returns section of both generators.
inline constexpr const char* generator_returns = R"doc(Returns:
    A tuple (final inputs, final logits, logger): `preprocessing` of the image channels of
    the best inputs (each item as its best record holds it: as it was at the step that last
    refreshed the record, before that step's update) as a numpy array, batch first; the
    model's logits for them as a numpy array (not reduced), from one more model call after
    the loop, without the transforms; and the journal, whose `get_table()` gives a
    prototype run's logits, probabilities and entanglement (each class's logit change
    relative to that of the class that rose most) per target and output class. The
    table's logits are the best records' own: the model's on the step that last refreshed
    each record, on that step's input after `transforms` and `preprocessing`, so they
    differ from the returned ones when the transforms change the input.
)doc";

// The `type` and `base_classes` entries of both isolations' Args.
inline constexpr const char* isolation_type =
    R"doc(    type: run type text, handed to the journal (default "feature_isolation"). The journal
        names the files of a "sample_isolation" run without base classes by the index passed
        with it, tarn_files/sample_isolation_<step>_<row>_sample_<n>_<label>.png: n is 0 for
        the process's first such run, and the numbers are unique within the process and rise
        from run to run, counted across both backends, so no sample isolation's files replace
        another's. A call refused before its work gives its number back unless a later run
        has taken one meanwhile, so with calls in several threads the numbers can skip.
        Other runs pass 0.
    base_classes: handed to the journal (default None); the base-class index passed with it
        is 0, the input being the run's only sample.
)doc";

}  // namespace tarn::docs
