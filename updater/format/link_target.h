// The rule a symbolic link must meet to travel in an update: its target is
// relative and, read from the link's own directory, stays inside the
// application directory. Shared by the updater and the tools that write
// updates, so that both refuse the same links.
#ifndef UPDATER_FORMAT_LINK_TARGET_H_
#define UPDATER_FORMAT_LINK_TARGET_H_

// Why the link at `path` (relative to the application directory, "/"
// separated, without "..") with the target `target` cannot travel, or null
// when it can. The target is resolved by its text alone: ".." climbs one
// directory, "." and empty components stay; a climb above the application
// directory at any point leads out, even when later components come back in
// (the kernel would by then have left the directory).
const char* link_target_problem(const char* path, const char* target);

// The same for a link in a directory `depth` levels below the application
// directory (0: the directory itself), wherever its path says it is.
const char* link_target_problem_at(long depth, const char* target);

#endif  // UPDATER_FORMAT_LINK_TARGET_H_
