#include "diagnostics/bpm.hpp"

#include <limits>
#include <vector>

#include <gsl/gsl_randist.h>

#include "beam/beam.hpp"
#include "elements/transport_table.hpp"
#include "runtime/failure.hpp"
#include "runtime/settings.hpp"

Bpm::~Bpm() = default;

namespace {

// The step count of transport-table rows that a pass asked for, given back
// through the virtual setter however the pass ends.
class RestoredRowCount {
 public:
  RestoredRowCount(Element& e) : element(e), saved(e.get_tt_nsteps()) {}
  ~RestoredRowCount() { element.set_tt_nsteps(saved); }
  RestoredRowCount(RestoredRowCount const&) = delete;
  RestoredRowCount& operator=(RestoredRowCount const&) = delete;

  Element& element;
  const int saved;
};

gsl_rng* generator() {
  if (ZLV::rng == nullptr) ZLV::fail("Bpm: there is no random generator (ZLV::rng) to draw the reading noise from");
  return ZLV::rng;
}

}  // namespace

TransportTable Bpm::track_beam(Beam& beam, bool backward) {
  // A monitor of length 0 in no field, without an aperture or events inside,
  // whose rows the pass would throw away: both rows would be of the bunch as
  // the pass leaves it (the drift of 0 m between them changes no value a
  // row reads), so the measurement is get_info's means of that bunch, taken
  // alone (the rest of two rows' statistics cost a hundred times more).
  if (get_tt_nsteps() == 0 && get_length() == 0 && field_is_zero() && !get_aperture().is_active() &&
      schedule_has_no_events() && TransportTable::records_bunch_statistics()) {
    TransportTable table = drift_beam(beam, backward);
    if (beam.empty()) {
      measured_x = measured_y = measured_t = total_charge = std::numeric_limits<double>::quiet_NaN();
    } else {
      beam[0].get_info_centroid_xyt(measured_x, measured_y, measured_t);
      total_charge = beam[0].get_total_charge();
    }
    table.clear();
    return table;
  }
  const RestoredRowCount rows(*this);
  if (rows.saved <= 1) set_tt_nsteps(2);  // a row at the middle and one at the exit
  TransportTable table = ConstantField::track_beam(beam, backward);

  const std::vector<MatrixNd> M = table.get_transport_table("%mean_x %mean_y %mean_t");
  if (!M.empty() && M[0].rows() >= 1 && M[0].columns() >= 3 && !beam.empty()) {
    const std::size_t middle = (M[0].rows() - 1) / 2;
    measured_x = M[0][middle][0];
    measured_y = M[0][middle][1];
    measured_t = M[0][middle][2];
    total_charge = beam[0].get_total_charge();
  } else {
    measured_x = measured_y = measured_t = total_charge = std::numeric_limits<double>::quiet_NaN();
  }
  if (rows.saved == 0) table.clear();
  return table;
}

StaticVector<3> Bpm::get_reading() const {
  gsl_rng* r = generator();
  const double dx = gsl_ran_gaussian(r, resolution);
  const double dy = gsl_ran_gaussian(r, resolution);
  const double dt = gsl_ran_gaussian(r, resolution_t);
  return {scale_x * (measured_x + dx), scale_y * (measured_y + dy), measured_t + dt};
}

double Bpm::get_reading_t() const { return measured_t + gsl_ran_gaussian(generator(), resolution_t); }
