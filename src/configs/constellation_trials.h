// Monte Carlo trials of a constellation at one point: the truth, one
// trial's measurements from the truth and its draws, the solve from the
// start the options name, and the trials' errors summarised against the
// constellation model's bound there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "configs/constellation_measure.h"
#include "configs/model_constellation.h"
#include "core/monte_carlo.h"
#include "quorvane.h"

namespace quorvane {

// QUORVANE_OK or the options' first fault (the order the header documents
// for Monte_Carlo_Constellation, before the points).
int32_t checkTrialOptions(const TrialOptions* options);

class ConstellationTrials {
 public:
  // Both checked; the description must outlive the object. One object per
  // thread: it holds working storage. Under a line-of-sight part each point
  // measures (and is bounded by) only the measurements whose sensors it
  // sees, as the maps are.
  ConstellationTrials(const ConstellationDescription& d, const TrialOptions& options);

  // The trials at (lon, lat) (degrees) under the key of point index;
  // solutions: NULL or 3 * trials doubles.
  void point(double lon, double lat, int64_t index, TrialSummary& out, double* solutions) const;

 private:
  // The model and the measurements for the sensors in sight (all without a
  // sight part), rebuilt when the pattern changes.
  void use(const uint8_t* inSight) const;

  const ConstellationDescription& description_;
  const ConstellationSight* sight_;
  std::vector<EcefPoint> sensorPositions_;
  mutable std::vector<uint8_t> inSight_, pattern_;
  mutable std::unique_ptr<ModelConstellation> model_;
  mutable std::unique_ptr<ConstellationMeasure> measure_;
  TrialOptions options_;
  double height_, sigmaHeight_;
  mutable std::vector<ConstellationMeasure::State> reported_;
  mutable std::vector<double> truthValues_, truthRef_, reportedRef_, noise_, calibrated_, work_;
  mutable std::vector<TrialRecord> records_;
};

}  // namespace quorvane
