// Option table shared by flowprobe and mailwatch ("--version"), and the
// password scrubbing both do after option parsing.
#ifndef VESK_MESSAGING_COMMON_OSTREL_POPT_H
#define VESK_MESSAGING_COMMON_OSTREL_POPT_H

#include <popt.h>

extern struct poptOption popt_ostrel_version[];

void popt_ostrel_version_callback(poptContext con, enum poptCallbackReason reason,
                                  const struct poptOption* opt, const char* arg, const void* data);

// Overwrites the value of every -P/--password argument in argv so that the
// password does not stay visible in the process list.
void ostrel_scrub_password_args(int argc, char** argv);

#endif
