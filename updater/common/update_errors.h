// Update error codes: the signed result of every engine and package-format
// operation; the first failing code of a run goes to update.status.
#ifndef UPDATER_COMMON_UPDATE_ERRORS_H_
#define UPDATER_COMMON_UPDATE_ERRORS_H_

enum : int {
  UPD_OK = 0,
  UPD_ERR_MEMORY = 1,
  UPD_ERR_CRC = 4,
  UPD_ERR_PARSE = 5,
  UPD_ERR_READ = 6,
  UPD_ERR_WRITE = 7,
  UPD_ERR_UNEXPECTED = 8,
  // update.var is not signed, or not by the key beside the updater program.
  UPD_ERR_SIGNATURE = 9,
};

// Size of every buffer a file name is formatted into.
constexpr int kMaxPath = 4096;

#endif  // UPDATER_COMMON_UPDATE_ERRORS_H_
