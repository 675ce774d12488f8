// Sizes past which the updater refuses an input instead of holding or storing
// it; shared by the engine and the package formats below it.
#ifndef UPDATER_COMMON_UPDATE_LIMITS_H_
#define UPDATER_COMMON_UPDATE_LIMITS_H_

#include <stdint.h>

// A manifest (and the precomplete file) is read whole into memory and its
// extracted copy kept in the update directory: neither may grow past this.
constexpr uint64_t kMaxManifestSize = uint64_t(64) << 20;

// The journal is held whole in memory by the run that writes it and by the
// one that recovers it: a run never lets it grow past this, and a larger
// file in its place is no journal of an update (it is refused unread).
constexpr uint64_t kMaxJournalSize = uint64_t(64) << 20;

#endif  // UPDATER_COMMON_UPDATE_LIMITS_H_
