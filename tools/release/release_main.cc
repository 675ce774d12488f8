// vesk-release: command line of the release publisher and key maker.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/release/release.h"

static const char kUsage[] =
    "Usage: vesk-release --app ID --version V --tree NEW_DIR --site SITE_DIR --key SECRET_KEY\n"
    "                    [--from OLD_VERSION_DIR ...] [--keep K]\n"
    "       vesk-release keygen [--public FILE] [--secret FILE] [--unencrypted] [--force]\n";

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
    "Every file already in SITE_DIR is checked against its signature first; V must be\n"
    "newer than every release there.\n"
    "\n"
    "keygen makes a key pair (a minisign key pair; `minisign -G` makes one as well):\n"
    "  --public FILE      public key to put beside the updater as updater.pub\n"
    "                     (default updater.pub)\n"
    "  --secret FILE      secret key, mode 0600 (default release.key)\n"
    "  --unencrypted      do not encrypt the secret key with a password\n"
    "  --force            replace existing files\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

static int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

static int KeygenMain(int argc, char** argv) {
  enum { kPublic = 1000, kSecret, kUnencrypted, kForce, kHelpOpt };
  static const struct option options[] = {
      {"public", required_argument, nullptr, kPublic},
      {"secret", required_argument, nullptr, kSecret},
      {"unencrypted", no_argument, nullptr, kUnencrypted},
      {"force", no_argument, nullptr, kForce},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  release::KeygenOptions o;
  int c;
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
      case kHelpOpt:
        printf("%s%s", kUsage, kHelp);
        return 0;
      default:
        return Usage();
    }
  }
  if (optind != argc) return Usage();
  return release::Keygen(o);
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "keygen") == 0) return KeygenMain(argc - 1, argv + 1);
  enum { kApp = 1000, kVersion, kTree, kSite, kKey, kFrom, kKeep, kHelpOpt };
  static const struct option options[] = {
      {"app", required_argument, nullptr, kApp},
      {"version", required_argument, nullptr, kVersion},
      {"tree", required_argument, nullptr, kTree},
      {"site", required_argument, nullptr, kSite},
      {"key", required_argument, nullptr, kKey},
      {"from", required_argument, nullptr, kFrom},
      {"keep", required_argument, nullptr, kKeep},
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
        o.key = optarg;
        break;
      case kFrom:
        o.from.push_back(optarg);
        break;
      case kKeep: {
        char* end = nullptr;
        long k = strtol(optarg, &end, 10);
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
  const char* missing = o.app.empty()       ? "--app"
                        : o.version.empty() ? "--version"
                        : o.tree.empty()    ? "--tree"
                        : o.site.empty()    ? "--site"
                        : o.key.empty()     ? "--key"
                                            : nullptr;
  if (missing) {
    fprintf(stderr, "vesk-release: %s is missing\n", missing);
    return Usage();
  }
  return release::Run(o);
}
