#ifndef ZELVO_RUNTIME_PROGRESSBAR_HPP
#define ZELVO_RUNTIME_PROGRESSBAR_HPP

// One-line progress bar on standard output:
//   "\33[2K\r[" + '#' * L + '.' * (width - 9 - L) + "] " + "%5.1f" + "%"
// with L = done*(width - 9)/total.  No newline, so each call overwrites the
// previous bar.  A width of -1 asks the terminal, then COLUMNS, then takes 80.
// A call that would draw the very line drawn last writes nothing, except the
// empty bar (0, 0) with which every caller starts.

#include <string>

namespace ZLV {

void progressbar(int done, int total, int width = -1);
// Draws the fraction done/total: the width is resolved first, then done*width
// and total*width are truncated to whole numbers.
void progressbar(double done, double total, int width = -1);

// The pieces, for callers that compose their own output.
std::string progressbar_line(int done, int total, int width);
int terminal_width();  // ioctl on standard output, else COLUMNS, else 80

}  // namespace ZLV

#endif
