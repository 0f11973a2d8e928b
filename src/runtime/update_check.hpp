#ifndef ZELVO_RUNTIME_UPDATE_CHECK_HPP
#define ZELVO_RUNTIME_UPDATE_CHECK_HPP

// The version check: one HTTP GET of the package index's JSON description of
// "Zelvo".  When the index names a release newer than ZLV::version, a notice
// with the update instruction is printed on standard output (nothing when
// quiet) and true is returned.  Anything else is no update information and
// returns false without a word, the import going on as if nothing was asked:
// no network or a time-out, an HTTP status other than 2xx (the index answers
// 404 with an empty body for a package it does not list), a body that is
// empty, not JSON or without a text at "info" / "version", a version that is
// not a release number, a reply longer than 8 MiB (the transfer ends there,
// so a server that sends without end costs no more memory).  libcurl that cannot start says so on standard error
// (unless quiet).  Nothing is thrown.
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
// The text at "info" / "version" of the index's JSON reply, in 'latest';
// false (and 'latest' unchanged) for a reply that holds none.
bool latest_release(std::string const& reply, std::string& latest);
}  // namespace ZLV

#endif
