// vesk-release: command line of the release publisher and key maker.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/release/release.h"

// Shared by every subcommand: Usage() writes it to standard error after a mistake, while --help
// prints it to standard output with kHelp right behind it. A new option therefore has to be added
// here as well as in the option table that parses it.
static const char kUsage[] =
    "Usage: vesk-release --app ID --version V --tree NEW_DIR --site SITE_DIR --key SECRET_KEY\n"
    "                    [--key SECRET_KEY ...] [--from OLD_VERSION_DIR ...] [--keep K]\n"
    "                    [--expires-days D]\n"
    "       vesk-release resign --app ID --site SITE_DIR --key SECRET_KEY ... [--expires-days D]\n"
    "                    [--files]\n"
    "       vesk-release keys --app ID --site SITE_DIR --root-key ROOT_SECRET ...\n"
    "                    --release PUBLIC_KEY ... [--threshold N] [--new-root PUBLIC_KEY ...\n"
    "                    [--root-threshold N]] [--expires-days D]\n"
    "       vesk-release keygen [--public FILE] [--secret FILE] [--unencrypted] [--force]\n";

// Starts with an empty line because it is printed directly after kUsage. The defaults quoted in it
// (3, 28, 365, updater.pub, release.key) are plain text, not taken from the initializers in
// release.h, so a change there has to be repeated here.
static const char kHelp[] =
    "\n"
    "Publishes version V of application ID into SITE_DIR, a folder to upload as it is:\n"
    "  ID/V/complete.var                 complete update of NEW_DIR\n"
    "  ID/V/partial-from-OLD.var         partial update from version OLD\n"
    "  ID/feed.json                      every version in SITE_DIR with its updates\n"
    "each with its signature FILE.minisig, made with SECRET_KEY (a minisign secret key;\n"
    "an encrypted one takes its password from VESK_KEY_PASSWORD or asks on the terminal).\n"
    "  --from OLD_VERSION_DIR  the tree of an earlier version; the folder's name is the\n"
    "                          version, or write VERSION=DIR. Repeatable. Partials are made\n"
    "                          from every named tree and from the K newest releases in\n"
    "                          SITE_DIR (their trees are unpacked from their complete update\n"
    "                          unless named)\n"
    "  --keep K                partials from the K newest earlier releases (default 3)\n"
    "  --key SECRET_KEY        repeat it when the site's keys document asks for more than\n"
    "                          one signature\n"
    "  --expires-days D        the feed expires D days from now (default 28); clients\n"
    "                          refuse it after that: run resign before then\n"
    "Every file already in SITE_DIR is checked against its signature first; V must be\n"
    "newer than every release there. Every feed written has a serial one above the last.\n"
    "\n"
    "resign signs the feed again with a new serial and expiry, without a new version\n"
    "(run it from a timer); --files signs every published update again too (after a\n"
    "release key was revoked; each must still verify with a key the site ever named).\n"
    "\n"
    "keys adds a keys document to the key chain ID/keys.json, signed by the root keys:\n"
    "  --root-key SECRET    a root secret key that signs (repeatable): those of the last\n"
    "                       document's root, and the new root keys when it changes\n"
    "  --release PUBLIC     a release key allowed from now on (repeatable); a key left\n"
    "                       out is revoked\n"
    "  --threshold N        release signatures each file needs (default 1)\n"
    "  --new-root PUBLIC    the root keys from now on (repeatable; default: unchanged)\n"
    "  --root-threshold N   root signatures each later document needs (default 1)\n"
    "  --expires-days D     the document expires D days from now (default 365)\n"
    "The first document's root key is the one shipped as updater.pub.\n"
    "\n"
    "keygen makes a key pair (a minisign key pair; `minisign -G` makes one as well):\n"
    "  --public FILE      public key to put beside the updater as updater.pub\n"
    "                     (default updater.pub)\n"
    "  --secret FILE      secret key, mode 0600 (default release.key)\n"
    "  --unencrypted      do not encrypt the secret key with a password\n"
    "  --force            replace existing files\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// Returns the usage-error status 2, so that a parser can end with "return Usage();". It keeps 2
// distinct from the 0 or 1 that the release functions return.
static int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

// Expects argv[0] to be the subcommand word, which getopt_long skips just as it skips a program
// name. Parsing advances the global optind, so a process runs one of these parsers, once.
static int KeygenMain(int argc, char** argv) {
  // Values start at 1000 to stay clear of character codes: getopt_long returns '?' for an unknown
  // option or a missing argument, and that must reach the default case.
  enum { kPublic = 1000, kSecret, kUnencrypted, kForce, kHelpOpt };
  // The all-zero last entry marks the end of the table for getopt_long; new options go before it.
  static const struct option options[] = {
      {"public", required_argument, nullptr, kPublic},
      {"secret", required_argument, nullptr, kSecret},
      {"unencrypted", no_argument, nullptr, kUnencrypted},
      {"force", no_argument, nullptr, kForce},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  // Options that are not given keep the initializers of the struct, so the defaults are not
  // repeated in the parser.
  release::KeygenOptions o;
  int c;
  // The empty string means that there are no short options. getopt_long prints its own message
  // about a bad option before returning '?', so the default case adds only the usage text.
  while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (c) {
      case kPublic:
        o.public_path = optarg;
        break;
      case kSecret:
        o.secret_path = optarg;
        break;
      case kUnencrypted:
        o.unencrypted = true;
        break;
      case kForce:
        o.force = true;
        break;
      // Ends the run at once: options after --help are not looked at, but a bad one before it has
      // already ended in a usage error.
      case kHelpOpt:
        printf("%s%s", kUsage, kHelp);
        return 0;
      default:
        return Usage();
    }
  }
  // optind stops at the first argument that is not an option, so anything but argc means a stray
  // word, such as a file name given without --public.
  if (optind != argc) return Usage();
  return release::Keygen(o);
}

// Reads a whole decimal number from 1 to 3650 into *out. On failure it prints the reason and
// leaves *out alone, so callers return 2 without calling Usage().
static bool Days(const char* text, int* out) {
  char* end = nullptr;
  long d = strtol(text, &end, 10);
  // *end catches trailing text: "28d" parses as 28 but stops at 'd' and is refused. A number too
  // large for long needs no errno check, because strtol then returns LONG_MAX or LONG_MIN, both
  // outside the range. The range also makes the cast to int lossless.
  if (*text == '\0' || *end != '\0' || d < 1 || d > 3650) {
    fprintf(stderr, "vesk-release: --expires-days wants a number from 1 to 3650, not \"%s\"\n",
            text);
    return false;
  }
  *out = static_cast<int>(d);
  return true;
}

// Works like Days, but for 1 to 32, and takes the option's name for the message because both
// thresholds go through it.
static bool Count(const char* name, const char* text, int* out) {
  char* end = nullptr;
  long d = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || d < 1 || d > 32) {
    fprintf(stderr, "vesk-release: %s wants a number from 1 to 32, not \"%s\"\n", name, text);
    return false;
  }
  *out = static_cast<int>(d);
  return true;
}

static int ResignMain(int argc, char** argv) {
  enum { kApp = 1000, kSite, kKey, kDays, kFiles, kHelpOpt };
  static const struct option options[] = {
      {"app", required_argument, nullptr, kApp},
      {"site", required_argument, nullptr, kSite},
      {"key", required_argument, nullptr, kKey},
      {"expires-days", required_argument, nullptr, kDays},
      {"files", no_argument, nullptr, kFiles},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  release::ResignOptions o;
  int c;
  while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (c) {
      case kApp:
        o.app = optarg;
        break;
      case kSite:
        o.site = optarg;
        break;
      case kKey:
        // Each --key adds one entry, in command-line order; duplicates are not filtered here.
        o.keys.push_back(optarg);
        break;
      case kDays:
        // Days has already said what is wrong, so the usage text is left out.
        if (!Days(optarg, &o.expires_days)) return 2;
        break;
      case kFiles:
        o.files = true;
        break;
      case kHelpOpt:
        printf("%s%s", kUsage, kHelp);
        return 0;
      default:
        return Usage();
    }
  }
  // An option given an empty value, as in --app "", counts as missing, since only the resulting
  // strings are tested.
  if (optind != argc || o.app.empty() || o.site.empty() || o.keys.empty()) return Usage();
  return release::Resign(o);
}

// Collects three separate key lists: secret root keys that sign, public release keys to allow, and
// public keys of a new root.
static int KeysMain(int argc, char** argv) {
  enum {
    kApp = 1000,
    kSite,
    kRootKey,
    kRelease,
    kThreshold,
    kNewRoot,
    kRootThreshold,
    kDays,
    kHelpOpt
  };
  static const struct option options[] = {
      {"app", required_argument, nullptr, kApp},
      {"site", required_argument, nullptr, kSite},
      {"root-key", required_argument, nullptr, kRootKey},
      {"release", required_argument, nullptr, kRelease},
      {"threshold", required_argument, nullptr, kThreshold},
      {"new-root", required_argument, nullptr, kNewRoot},
      {"root-threshold", required_argument, nullptr, kRootThreshold},
      {"expires-days", required_argument, nullptr, kDays},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  release::KeysOptions o;
  int c;
  while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (c) {
      case kApp:
        o.app = optarg;
        break;
      case kSite:
        o.site = optarg;
        break;
      case kRootKey:
        o.root_keys.push_back(optarg);
        break;
      case kRelease:
        o.release_pubs.push_back(optarg);
        break;
      case kThreshold:
        if (!Count("--threshold", optarg, &o.threshold)) return 2;
        break;
      case kNewRoot:
        o.new_root_pubs.push_back(optarg);
        break;
      case kRootThreshold:
        if (!Count("--root-threshold", optarg, &o.root_threshold)) return 2;
        break;
      case kDays:
        if (!Days(optarg, &o.expires_days)) return 2;
        break;
      case kHelpOpt:
        printf("%s%s", kUsage, kHelp);
        return 0;
      default:
        return Usage();
    }
  }
  // The key lists are passed on without a check here; an empty new_root_pubs is a valid request
  // that leaves the root unchanged.
  if (optind != argc || o.app.empty() || o.site.empty()) return Usage();
  return release::Keys(o);
}

// Publishing has no subcommand word, so it is what remains when argv[1] is none of the three. The
// word counts only in first place: after an option it is a stray argument and ends in a usage
// error.
int main(int argc, char** argv) {
  // Dropping one argument makes the subcommand word the new argv[0]: "vesk-release keygen --force"
  // has argc 3 and arrives as argc 2 with "keygen", "--force". Testing argc first keeps strcmp
  // from getting the null pointer that ends argv.
  if (argc > 1 && strcmp(argv[1], "keygen") == 0) return KeygenMain(argc - 1, argv + 1);
  if (argc > 1 && strcmp(argv[1], "resign") == 0) return ResignMain(argc - 1, argv + 1);
  if (argc > 1 && strcmp(argv[1], "keys") == 0) return KeysMain(argc - 1, argv + 1);
  enum { kApp = 1000, kVersion, kTree, kSite, kKey, kFrom, kKeep, kDays, kHelpOpt };
  static const struct option options[] = {
      {"app", required_argument, nullptr, kApp},
      {"version", required_argument, nullptr, kVersion},
      {"tree", required_argument, nullptr, kTree},
      {"site", required_argument, nullptr, kSite},
      {"key", required_argument, nullptr, kKey},
      {"from", required_argument, nullptr, kFrom},
      {"keep", required_argument, nullptr, kKeep},
      {"expires-days", required_argument, nullptr, kDays},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  release::Options o;
  int c;
  while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (c) {
      case kApp:
        o.app = optarg;
        break;
      case kVersion:
        o.version = optarg;
        break;
      case kTree:
        o.tree = optarg;
        break;
      case kSite:
        o.site = optarg;
        break;
      case kKey:
        o.keys.push_back(optarg);
        break;
      case kDays:
        if (!Days(optarg, &o.expires_days)) return 2;
        break;
      // Kept as typed, whether DIR or VERSION=DIR; nothing is split or checked at this point.
      case kFrom:
        o.from.push_back(optarg);
        break;
      // The braces are required: without them the later case labels would jump past the
      // initialization of end and k, which C++ rejects.
      case kKeep: {
        char* end = nullptr;
        long k = strtol(optarg, &end, 10);
        // Same test as in Count, except that 0 is accepted here, so --keep 0 is valid while "" and
        // "3x" are refused.
        if (*optarg == '\0' || *end != '\0' || k < 0 || k > 1000) {
          fprintf(stderr, "vesk-release: --keep wants a number from 0 to 1000, not \"%s\"\n",
                  optarg);
          return 2;
        }
        o.keep = static_cast<int>(k);
        break;
      }
      case kHelpOpt:
        printf("%s%s", kUsage, kHelp);
        return 0;
      default:
        return Usage();
    }
  }
  if (optind != argc) return Usage();
  // Picks the first required option without a value, in this order: with only --app and --site
  // given, it names --version and not --tree or --key. Null means that all five are there.
  const char* missing = o.app.empty()       ? "--app"
                        : o.version.empty() ? "--version"
                        : o.tree.empty()    ? "--tree"
                        : o.site.empty()    ? "--site"
                        : o.keys.empty()    ? "--key"
                                            : nullptr;
  if (missing) {
    fprintf(stderr, "vesk-release: %s is missing\n", missing);
    return Usage();
  }
  // Reached only with all required options set; the 0 or 1 from Run becomes the exit status.
  return release::Run(o);
}
