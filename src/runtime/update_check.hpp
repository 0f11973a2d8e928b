#ifndef ZELVO_RUNTIME_UPDATE_CHECK_HPP
#define ZELVO_RUNTIME_UPDATE_CHECK_HPP

// The version check: one HTTP GET of the package index's JSON description of
// "Zelvo".  When the index names a release newer than ZLV::version, a notice
// with the update instruction is printed on standard output and true is
// returned.  Every failure prints one line on standard error (nothing when
// quiet) and returns false; nothing is thrown.
//
// The index base address is read from ZELVO_PACKAGE_INDEX_URL (default
// "https://pypi.org/pypi/"); only http and https are spoken, and certificates
// are verified.

#include <string>

bool check_for_updates(bool quiet, int timeout_s, std::string const& host);

namespace ZLV {
// Compares release numbers "a.b.c" component by component as whole numbers.
// Returns -1, 0 or 1; a text without a leading number cannot be compared and
// gives false in 'valid'.
int compare_versions(std::string const& a, std::string const& b, bool& valid);
}  // namespace ZLV

#endif
