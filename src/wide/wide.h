// The wide path: grid rows and groups of points evaluated several at a time
// in vector registers, with the models' own arithmetic, so the values carry
// the one-point bits. The instruction set is chosen at run time from what the
// build carries and the CPU runs; the exports take the widest (widest()),
// tests name a path to compare the paths with each other.
//
// Every model the exports run either has its kernels in each instruction
// set's translation unit (an overload of sweepRow and covariances below), or
// declares itself one-point only with
//   static constexpr bool onePointOnly = true;
// A model with neither does not compile where an export hands it to the
// sweep: there is no silent one-point fallback.
//
// Adding an instruction set: a Path entry below (and in kEveryPath), its
// lane type with a LaneTraits specialisation (wide/lanes_<set>.h), its
// translation unit instantiating the kernels (a copy of avx2.cpp on the new
// lane type, built with its flags in src/CMakeLists.txt), its declarations in
// kernels.h and one entry in dispatch.cpp's table and switches.
#pragma once

#include <type_traits>

#include "configs/model_2dfo.h"
#include "configs/model_2x1d.h"
#include "configs/model_constellation.h"
#include "configs/model_dtfo.h"
#include "core/grid_sweep.h"
#include "core/visibility.h"
#include "core/vec3.h"

namespace quorvane {
namespace wide {

// The evaluation paths, one-point first.
enum class Path { OnePoint, Avx2, Avx512 };

// Every path, widest first, whether or not this build carries it or this CPU
// runs it (runs() says): tests and benchmarks go through this list.
constexpr Path kEveryPath[] = {Path::Avx512, Path::Avx2, Path::OnePoint};

// Whether this build carries the path and this CPU runs it (OnePoint always).
bool runs(Path path);
// The widest path that runs here: the one the exports take.
Path widest();
// The path's name, for test output.
const char* name(Path path);

// Whether Model declares itself one-point only.
template <class Model, class = void>
struct IsOnePointOnly : std::false_type {};
template <class Model>
struct IsOnePointOnly<Model, std::void_t<decltype(Model::onePointOnly)>>
    : std::bool_constant<Model::onePointOnly> {};

// One grid row of the model on the path; false when the path is OnePoint or
// does not run here, and the row is left to the one-point loop.
bool sweepRow(Path path, const Model2X1D& model, const SweepRow& row);
bool sweepRow(Path path, const ModelDTFO& model, const SweepRow& row);
bool sweepRow(Path path, const Model2DFO& model, const SweepRow& row);
// A constellation's rows in lanes where its description runs in them
// (ModelConstellation::runsInLanes); false, as above, otherwise.
bool sweepRow(Path path, const ModelConstellation& model, const SweepRow& row);

// P at WIDE_POINTS points at once (P of point l at P + 9 l); false as above.
bool covariances(Path path, const Model2X1D& model, const Vec3* T, double* P);
bool covariances(Path path, const ModelDTFO& model, const Vec3* T, double* P);
bool covariances(Path path, const Model2DFO& model, const Vec3* T, double* P);
bool covariances(Path path, const ModelConstellation& model, const Vec3* T, double* P);

// A masked sweep's verdicts of one row and its groups' summaries on the
// path (horizonCodesRow's, lane by lane); false as above, and where the mask
// cannot screen.
bool horizonCodesRow(Path path, const GridHorizon& g, const HorizonRow& row, double* codes,
                     uint8_t* groups);

// The verdicts of a masked sweep's rows on one path, as gdopSweepMasked
// takes them.
struct HorizonCodes {
  Path path;
  void operator()(const GridHorizon& g, const HorizonRow& row, double* codes,
                  uint8_t* groups) const {
    if (!horizonCodesRow(path, g, row, codes, groups)) {
      quorvane::horizonCodesRow(g, row, codes, groups);
    }
  }
};

// The wide rows on one path, as gdopSweep takes them.
struct Rows {
  Path path;
  template <class Model>
  bool operator()(const Model& model, const SweepRow& row) const {
    if constexpr (IsOnePointOnly<Model>::value) {
      return false;
    } else {
      // No overload for this model: give it its kernels or declare it
      // one-point only (see the top of this file).
      return sweepRow(path, model, row);
    }
  }
};

// The wide point groups on one path, as covariancePoints takes them.
struct Points {
  Path path;
  template <class Model>
  bool operator()(const Model& model, const Vec3* T, double* P) const {
    if constexpr (IsOnePointOnly<Model>::value) {
      return false;
    } else {
      return covariances(path, model, T, P);
    }
  }
};

}  // namespace wide
}  // namespace quorvane
