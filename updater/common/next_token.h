// In-place token splitter shared by the manifest reader and the strings-file
// reader.
#ifndef UPDATER_COMMON_NEXT_TOKEN_H_
#define UPDATER_COMMON_NEXT_TOKEN_H_

// Returns the next token of *cursor delimited by any character of `delims`,
// NUL-terminating it in place and advancing *cursor past the delimiter; at the
// end of the text *cursor becomes null. Returns null when nothing is left.
char* next_token(const char* delims, char** cursor);

#endif  // UPDATER_COMMON_NEXT_TOKEN_H_
