// Paths of the legacy registry files under the user's home directory.
#ifndef GLUE_REGPATHS_H
#define GLUE_REGPATHS_H

#ifdef __cplusplus
extern "C" {
#endif

// Set by this module's functions, owned by the registry library (allocated
// with PL_strdup).
extern char* verRegName;
extern char* globalRegName;
// The global registry's name when no home directory is known.
extern char* TheRegistry;
extern char* Flist;

// The version registry path, "$HOME/.vesk/veskver.dat", found once and then
// reused; null while HOME is unset.
char* vr_findVerRegName(void);
// Sets globalRegName afresh to "$HOME/.vesk/registry", or to "registry"
// without HOME.
void vr_findGlobalRegName(void);

#ifdef __cplusplus
}
#endif

#endif
