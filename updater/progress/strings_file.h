// Reader of the INI-style strings file beside the program, from which the
// progress window takes its title and text.
#ifndef UPDATER_PROGRESS_STRINGS_FILE_H_
#define UPDATER_PROGRESS_STRINGS_FILE_H_

// Size of one result slot: up to 399 bytes of a value and a NUL.
constexpr unsigned TEXT_SLOT_SIZE = 400;

struct WindowTexts {
  char title[TEXT_SLOT_SIZE];
  char info[TEXT_SLOT_SIZE];
};

// Reads the values of `keys` (consecutive NUL-terminated names ended by an
// empty name; may be null) from section `section` (null: "Strings") of the
// INI-style file `path` into `results`, one slot per key for the first
// `key_count` keys. Returns 0 when every one of them was found, UPD_ERR_PARSE
// when one was not, UPD_ERR_READ when the file cannot be read whole or is
// empty, UPD_ERR_MEMORY when no buffer can be had. Slots of keys that were not
// found keep what they held.
int ReadIniKeys(const char* path, const char* keys, unsigned key_count,
                char (*results)[TEXT_SLOT_SIZE], const char* section);

// "Title" and "Info" of section "Strings"; `strings` is meaningful only when
// the result is 0.
int ReadWindowTexts(const char* path, WindowTexts* strings);

#endif  // UPDATER_PROGRESS_STRINGS_FILE_H_
