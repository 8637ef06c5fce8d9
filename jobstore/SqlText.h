#pragma once
// Safe SQL text. A value is never pasted into a statement raw: every text literal goes through
// SqlText (single quotes doubled), every date-time through SqlDateTime. Fixed statements are
// written with SqlFormat, for example
//     SqlFormat("select * from jobres where jobname='%s'", SqlText(name).c_str())
// so that a quote in a value can never end the literal or change the statement.
#include <string>

#include "core/DateTime.h"

namespace quendel {

// The body of a quoted SQL literal: the text with every single quote doubled (to be placed
// between single quotes).
std::string SqlText(const std::string& text);
// The body of a name in square brackets: the name with every ']' doubled (to be placed between
// '[' and ']').
std::string SqlNameText(const std::string& name);
// The complete literal: a single quote, SqlText(text), a single quote.
std::string SqlQuote(const std::string& text);
// The date-time as it stands between quotes: "yyyy-mm-dd hh:mm:ss".
std::string SqlDateText(TDateTime value);
// The complete date literal: "'yyyy-mm-dd hh:mm:ss'".
std::string SqlDateTime(TDateTime value);
// printf-style formatting into a std::string of any length (the length limits are checked by
// OpenQuery and ExecSql). Pass text values only through SqlText.
std::string SqlFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quendel
