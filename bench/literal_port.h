// The GDOP maps written the plain way, as the benchmarks' baseline: one point
// at a time, each node's own trigonometry, every matrix of the model formed in
// full with the 3x3 kit and inverted by Gauss-Jordan with full pivoting. It
// shares nothing with the library's code (not its constants, its models, its
// sweep or its lanes), so the ratio to it is what the library's structure and
// lanes buy; and where the library is exact, its maps are this one's bit for
// bit (bench_paths.cpp checks that before it times anything).
//
// It parts from the library at singular Jacobians only: a largest remaining
// pivot of at most 2^-53 stops its inversion part-way and the map goes on with
// that matrix, where the library's threshold is relative to the matrix's scale
// and its maps hold NaN there. The benchmark scenarios have no such node.
#pragma once

#include <cstdint>

#include "quorvane.h"

namespace quorvane_bench {
namespace literal {

// Each returns a fresh grid (delete[]) and writes {latCount, lonCount}.
double* gdopMatrix2X1D(const EcefPoint* sat1, const EcefPoint* sat2, const GeoPoint* station,
                       const GeoPoint* refStation, const GridRegion* region, double step,
                       double sigmaTime, double sigmaSatPos, int32_t* dims);

double* gdopMatrixDTFO(const SatState* sat1, const SatState* sat2, const GeoPoint* refStation,
                       const GridRegion* region, double step, double sigmaTime,
                       double sigmaFreq, double sigmaSatPos, double sigmaSatVel,
                       double carrierFreq, double refCarrierFreq, int32_t* dims);

double* gdopMatrix2DFO(const SatState* sat1, const SatState* sat2, const SatState* sat3,
                       const GridRegion* region, double step, double sigmaFreq,
                       double sigmaSatPos, double sigmaSatVel, double carrierFreq, int32_t* dims);

}  // namespace literal
}  // namespace quorvane_bench
