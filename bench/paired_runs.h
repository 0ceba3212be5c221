#pragma once
// What the benches that compare us with a plain run share: ours and theirs
// are timed in alternated pairs, as the machine is shared; a row shows the
// median time of each and the median of the pairs' ratios, so the machine's
// speed drifting during a row cancels out.
#include <algorithm>
#include <vector>

namespace talvern::bench {

// The median of the runs, or a failed (negative) run's time when any failed.
inline double Median(std::vector<double> runs) {
  for (double t : runs) {
    if (t < 0) return t;
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// theirs/ours for each pair run one after the other, or empty when a run
// failed.
inline std::vector<double> PairRatios(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    if (ours[i] <= 0 || theirs[i] <= 0) return {};
    ratios.push_back(theirs[i] / ours[i]);
  }
  return ratios;
}

// The median of theirs/ours over the pairs, or 0 when a run failed.
inline double PairRatio(const std::vector<double>& ours, const std::vector<double>& theirs) {
  const std::vector<double> ratios = PairRatios(ours, theirs);
  return ratios.empty() ? 0 : Median(ratios);
}

}  // namespace talvern::bench
