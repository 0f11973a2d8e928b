// Statistics records of the bunches: Bunch6d_info (an s-based bunch at its
// position S) and Bunch6dT_info (a time-based bunch at its time t).  Value
// classes of doubles in the core's units, snapshots that share nothing with
// the bunch they describe; a new record is all zeros.  get_bunch_info names
// statistics with the '%' keys of the transport tables and returns them as an
// (n, 1) column, numbers between keys included.

%{
#include "beam/bunch6d_info.hpp"
#include "beam/bunch6dt_info.hpp"
%}

ZELVO_VALUE_CLASS(Bunch6d_info)
ZELVO_VALUE_CLASS(Bunch6dT_info)

struct Bunch6d_info {
  double S;             // position of the bunch, m
  double mean_x;        // mm
  double mean_y;        // mm
  double mean_t;        // mm/c
  double mean_xp;       // mrad
  double mean_yp;       // mrad
  double mean_Px;       // MeV/c
  double mean_Py;       // MeV/c
  double mean_Pz;       // MeV/c
  double mean_P;        // MeV/c
  double mean_K;        // MeV
  double mean_E;        // MeV
  double mean_Sx;       // mean spin
  double mean_Sy;
  double mean_Sz;
  double sigma_x;       // mm
  double sigma_y;       // mm
  double sigma_t;       // mm/c
  double sigma_px;      // thousandths of the reference momentum
  double sigma_py;      // thousandths of the reference momentum
  double sigma_pt;      // thousandths of the reference momentum
  double sigma_E;       // MeV
  double sigma_P;       // MeV/c
  double emitt_x;       // normalised rms, mm mrad
  double emitt_y;       // mm mrad
  double emitt_z;       // mm/c times thousandths
  double emitt_4d;      // mm mrad
  double emitt_6d;
  double alpha_x;
  double alpha_y;
  double alpha_z;
  double beta_x;        // m
  double beta_y;        // m
  double beta_z;        // mm/c per thousandth
  double disp_x;        // m
  double disp_y;        // m
  double disp_z;        // mm/c per thousandth
  double disp_px;       // rad
  double disp_py;       // rad
  double rmax;          // mm
  double rmax90;        // mm
  double rmax99;        // mm
  double rmax99p9;      // mm
  double transmission;  // real particles, the sum of N

  // Keys: the field names, rmax99.9 (rmax99p9), mean_Pc (mean_P), N
  // (transmission).  The longest key that the text after a '%' begins with
  // is taken; the first unknown key of a call is reported on the error
  // stream and gives no value.
  std::vector<double> get_bunch_info(char const * format) const;
  %extend {
    std::vector<double> get_bunch_info() const { return $self->get_bunch_info("%S %mean_x %mean_y %emitt_x %emitt_y"); }
  }
};

struct Bunch6dT_info {
  double t;             // time of the bunch, mm/c
  double mean_X;        // mm
  double mean_Y;        // mm
  double mean_Z;        // mm
  double mean_Px;       // MeV/c
  double mean_Py;       // MeV/c
  double mean_Pz;       // MeV/c
  double mean_K;        // MeV
  double mean_E;        // MeV
  double mean_Sx;       // mean spin
  double mean_Sy;
  double mean_Sz;
  double sigma_X;       // mm
  double sigma_Y;       // mm
  double sigma_Z;       // mm
  double sigma_Px;      // MeV/c
  double sigma_Py;      // MeV/c
  double sigma_Pz;      // MeV/c
  double sigma_E;       // MeV
  double emitt_x;       // normalised rms, mm mrad
  double emitt_y;       // mm mrad
  double emitt_z;       // mm mrad
  double emitt_4d;      // mm mrad
  double emitt_6d;      // mm mrad
  double alpha_x;
  double alpha_y;
  double alpha_z;
  double beta_x;        // m
  double beta_y;        // m
  double beta_z;        // m
  double disp_x;        // mm per unit relative change of Pz
  double disp_y;        // mm
  double disp_z;        // mm
  double disp_px;       // cov(Px, Pz)/var(Pz)
  double disp_py;
  double rmax;          // mm
  double rmax90;        // mm
  double rmax99;        // mm
  double rmax99p9;      // mm
  double transmission;  // real particles, the sum of N

  // Keys: the field names, rmax99.9 (rmax99p9), mean_S (mean_Z), mean_P and
  // mean_Pc (the length of the mean momentum), N (transmission).  Otherwise
  // as Bunch6d_info::get_bunch_info.
  std::vector<double> get_bunch_info(char const * format) const;
  %extend {
    std::vector<double> get_bunch_info() const { return $self->get_bunch_info("%t %mean_X %mean_Y %emitt_x %emitt_y"); }
  }
};
