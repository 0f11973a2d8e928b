#ifndef ZELVO_RUNTIME_PROGRESSBAR_HPP
#define ZELVO_RUNTIME_PROGRESSBAR_HPP

// One-line progress bar on standard output:
//   "\33[2K\r[" + '#' * L + '.' * (width - 9 - L) + "] " + "%5.1f" + "%"
// with L = done*(width - 9)/total.  No newline, so each call overwrites the
// previous bar.  A width of -1 asks the terminal, then COLUMNS, then takes 80;
// a width above 1000 columns draws the bar of 1000.
// A call that would draw the very line drawn last writes nothing, except the
// empty bar (0, 0) with which every caller starts.
//
// When standard output is not a terminal (a pipe, a file, a notebook's
// capture) nothing can be overwritten: the bar is written as plain text, no
// escape sequence and no carriage return, a line each time the bar grows by
// a '#'.  The empty bar continues the current line (after "tracking in
// progress..."); every later bar starts a line of its own, and the caller's
// closing newline ends the last one.

#include <string>

namespace ZLV {

void progressbar(int done, int total, int width = -1);
// Draws the fraction done/total: the width is resolved first, then done*width
// and total*width are truncated to whole numbers.
void progressbar(double done, double total, int width = -1);

// The pieces, for callers that compose their own output.  The line as drawn
// on a terminal (with its erase sequence and carriage return) or, with
// terminal false, the bar alone.
std::string progressbar_line(int done, int total, int width, bool terminal = true);
int terminal_width();        // ioctl on standard output, else COLUMNS, else 80
bool stdout_is_terminal();   // isatty on standard output

}  // namespace ZLV

#endif
