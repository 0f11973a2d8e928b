#ifndef ZELVO_LATTICE_TWISS_FILE_HPP
#define ZELVO_LATTICE_TWISS_FILE_HPP

// The one reader of twiss tables (the optics tables that accelerator-design
// programs and tfs-pandas write), shared by Lattice(file) and
// TransferLine(file).
//
// Syntax.  Lines end at '\n'.  A line is classified by its very first
// character: empty (skipped), '$' the column-type line (skipped), '*' the
// column-name line, '@' a header line, anything else (a blank included) a
// data row.  Lines are split into tokens at runs of white space; a token that
// starts with a double quote runs to the closing quote, blanks included
// ("QF 1" is one token, its quotes kept).
//   - Column-name line: "*" then the column names, numbered 0, 1, ... (a name
//     given twice takes its last position).  A later column-name line sets
//     the positions of the columns it names anew; the others keep theirs.
//     Before any column-name line every column is absent.
//   - Header line: "@", the parameter name, its type (ignored), its value.
//   - Data row: token k is the value of column k.
// Numbers are read as strtod reads them (the longest number at the start of
// the token, trailing text ignored; "nan" and "inf" are numbers).
//
// A name starting with '~' is opened as $HOME followed by the rest of the
// name.  Messages name the file as the caller gave it.  A FIFO is opened
// without waiting for its writer and read like a file; Ctrl-C ends a read
// that waits for one.
//
// Failures end the reading with an exception (the caller builds nothing),
// its reason written on ZLV::error() first:
//  - ZLV::FileError: a file that cannot be opened ("cannot open file
//    '<name>'.") or read (a folder, a device), '~' with HOME unset;
//  - ZLV::ValueError, naming the file, the line and the fault: a table
//    larger than a quarter of the machine's memory, a line longer than
//    max_line_length (a file is never read whole into memory), a used header
//    line without a value, a data row with fewer tokens than the position of
//    a used column, a used value from which no number can be read, a last
//    data row without its line break (the file was cut), a required column
//    missing at a column-name line (the request's own message, then the
//    file, the line, the missing columns and every column the reader needs)
//    or absent in a data row;
//  - ZLV::Interrupted when the host reports an interrupt (checked every 4096
//    lines).

#include <cstddef>
#include <string>
#include <vector>

namespace ZLV {

struct TwissRequest {
  std::vector<std::string> text_columns;    // read as text, quotes kept
  std::vector<std::string> text_defaults;   // per text column: the value when absent
  std::vector<std::string> number_columns;  // read as numbers, 0 when absent
  std::vector<std::string> headers;         // numeric header parameters used
  // Columns that every column-name line and every data row must have; when a
  // column-name line leaves some without a position, the reading stops with
  // missing_message followed by " '<file>', line <n>: no column 'A', 'B'
  // (<reader> needs the columns ...)".
  std::vector<std::string> required_columns;
  std::string missing_message;
  std::string reader;  // who reads, as a script calls it: "TransferLine(file)"
};

struct TwissTable {
  std::size_t rows = 0;
  std::vector<std::string> text;  // rows x text_columns, row-major
  std::vector<double> numbers;    // rows x number_columns, row-major
  // Per header parameter: whether a header line gave it, and its last value
  // (the last line wins, wherever it stands in the file).
  std::vector<bool> header_given;
  std::vector<double> header_value;
  // Whether a column-name line named any requested column: a text without
  // one is no table, whatever rows it seems to hold.
  bool named_columns = false;
  // Per text and per number column: whether some column-name line named it.
  std::vector<bool> text_named;
  std::vector<bool> number_named;

  double number(std::size_t row, std::size_t column, std::size_t n_columns) const {
    return numbers[row * n_columns + column];
  }
};

// Longest line read (characters, newline excluded).
constexpr std::size_t twiss_max_line_length = std::size_t(1) << 20;

// The file name with a leading '~' replaced by $HOME; false (nothing
// written) when the name starts with '~' and HOME is not set.
bool expand_home(std::string const& name, std::string& path);

// Reads the whole file into table; throws as described above (table then
// holds nothing).
void read_twiss_file(std::string const& name, TwissRequest const& request, TwissTable& table);

// One leading and one trailing double quote removed, when present.
std::string unquote(std::string const& token);

}  // namespace ZLV

#endif
