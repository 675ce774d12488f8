// vesk-fetch: command line of the client that fetches signed updates.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "updater/fetch/fetch.h"
#include "updater/signature/release_stamp.h"

namespace {

// Goes to standard error after a bad command line, and to standard output in front of kHelp for
// --help, so it has to end with a newline.
const char kUsage[] =
    "Usage: vesk-fetch --feed URL --key updater.pub --app ID --installed VERSION\n"
    "                  --update-dir DIR [options]\n"
    "                  [--apply APP_DIR [--wait-pid PID] [--restart DIR PATH ARGS...]]\n";

// The defaults and limits named here are plain text and do not follow the code. A change to the
// option defaults or to the ranges checked in main has to be repeated here.
const char kHelp[] =
    "\n"
    "Fetches the signed release feed of application ID, picks the newest version above\n"
    "VERSION, downloads its update (the partial one from VERSION when the feed offers\n"
    "it, else the complete one) into DIR/update.var.part with resume after a broken\n"
    "connection, checks its size, SHA-256, signature and signed stamp (application,\n"
    "version, from-version) and only then renames it to DIR/update.var, with its\n"
    "signature as DIR/update.var.minisig.\n"
    "  --feed URL           the feed (http or https); the update's URL in the feed is\n"
    "                       taken relative to it; redirects never leave its server\n"
    "  --key FILE           the public key (minisign format) that signed the feed\n"
    "  --app ID             the application; the feed and the update must be signed for it\n"
    "  --installed VERSION  the installed version; only a newer one is accepted\n"
    "  --update-dir DIR     where update.var goes (created when missing)\n"
    "  --apply APP_DIR      then start the updater on APP_DIR in vesk-fetch's place\n"
    "  --wait-pid PID       the updater waits for PID (its child) first\n"
    "  --restart DIR PATH ARGS...  the updater starts PATH ARGS in DIR when done; takes\n"
    "                       every argument after it\n"
    "  --updater PATH       the updater to start (default: the one beside vesk-fetch)\n"
    "  --progress-fd N      write progress lines to descriptor N: \"found VERSION\n"
    "                       partial|complete SIZE\", \"download HAVE TOTAL\", \"retry\n"
    "                       SECONDS\", \"verify\", \"ready VERSION\", \"none\", \"error TEXT\"\n"
    "  --timeout SECONDS    longest wait for a connection, and the window over which\n"
    "                       the transfer rate is watched (default 30)\n"
    "  --min-rate BYTES     an attempt that brings fewer bytes a second over a whole\n"
    "                       window has failed (default 512)\n"
    "  --retries N          attempts after a failed one, whether or not it brought bytes\n"
    "                       (default 4); the pause between them starts at --retry-wait\n"
    "                       SECONDS (default 1) and doubles, up to a minute\n"
    "  --feed-deadline SECONDS  time allowed for the key chain, the feed and their\n"
    "                       signatures (default 120; 0: no limit)\n"
    "  --update-deadline SECONDS  time allowed for the update's signature and bytes\n"
    "                       (default 7200; 0: no limit; a later run goes on from the bytes)\n"
    "  --state-dir DIR      where the state file vesk-fetch-ID.state is kept (default:\n"
    "                       the update folder): the serial and newest version of the\n"
    "                       last feed accepted, so that an older feed is refused\n"
    "  --keep-partial       keep DIR/update.var.part after a network failure, so that the\n"
    "                       next run goes on from it\n"
    "  -q, --quiet          no progress bar and no messages but errors\n"
    "  --help               this text\n"
    "\n"
    "The feed and the key chain must not have expired; VESK_FETCH_NOW=SECONDS (since\n"
    "1970, UTC) sets the clock they are judged by, for tests only.\n"
    "Exit status: 0 an update is ready (with --apply: the updater's), 3 nothing newer\n"
    "than VERSION, 1 an error (said on standard error: the URL or file, HTTP status or\n"
    "cause). A killed run leaves DIR/update.var.part; the next run goes on from it.\n";

// Accepts only a whole decimal number within min..max: "12x", an empty string and a value too
// large for long all return false and leave *out alone. The callers count on this, since they use
// the number only after a true return.
bool ParseInt(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // errno was cleared before the call because strtol sets it on overflow but never resets it; an
  // old value would otherwise reject a good number.
  if (*text == '\0' || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

// Returns the error status so that a caller can print the message and leave main in a single
// return statement.
int Usage(const std::string& message) {
  fprintf(stderr, "vesk-fetch: %s\n%s", message.c_str(), kUsage);
  return vfetch::kFetchError;
}

}  // namespace

// Works in three steps: split off what belongs to --restart and parse the rest, run the fetch,
// then with --apply replace this process by the updater. Every command line error returns before
// RunFetch, so a mistyped call downloads nothing.
int main(int argc, char** argv) {
  // --restart takes the rest of the command line, options of its program too.
  std::vector<char*> own(argv, argv + argc);
  vfetch::FetchOptions o;
  // This scan must come before getopt_long, which would read the restarted program's options as
  // its own. Only the exact word --restart counts, and a "--" before it ends the search.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "--restart") == 0) {
      // With "vesk-fetch --app x --restart /d prog -q", i is 3: restart becomes /d, prog, -q, and
      // own keeps the three words before --restart.
      o.restart.assign(argv + i + 1, argv + argc);
      own.resize(size_t(i));
      if (o.restart.size() < 2) return Usage("--restart wants a folder and a program");
      break;
    }
  }
  // An argv array ends with a null pointer, which the cut above removed or the copy never had.
  // own_argc leaves it out of the count.
  own.push_back(nullptr);
  int own_argc = int(own.size()) - 1;

  // The values start at 1000 so that they cannot collide with the characters 'q' and 'h', which
  // getopt_long returns for the short options.
  enum {
    kFeed = 1000,
    kKey,
    kApp,
    kInstalled,
    kUpdateDir,
    kApply,
    kWaitPid,
    kUpdater,
    kProgressFd,
    kTimeout,
    kRetries,
    kRetryWait,
    kKeepPartial,
    kMinRate,
    kFeedDeadline,
    kUpdateDeadline,
    kStateDir,
    kHelpOpt
  };
  // --restart is left out on purpose, as the scan above has already taken it. getopt_long also
  // accepts unique prefixes of these names, so a new entry can make a shortened option ambiguous.
  static const struct option long_options[] = {
      {"feed", required_argument, nullptr, kFeed},
      {"key", required_argument, nullptr, kKey},
      {"app", required_argument, nullptr, kApp},
      {"installed", required_argument, nullptr, kInstalled},
      {"update-dir", required_argument, nullptr, kUpdateDir},
      {"apply", required_argument, nullptr, kApply},
      {"wait-pid", required_argument, nullptr, kWaitPid},
      {"updater", required_argument, nullptr, kUpdater},
      {"progress-fd", required_argument, nullptr, kProgressFd},
      {"timeout", required_argument, nullptr, kTimeout},
      {"retries", required_argument, nullptr, kRetries},
      {"retry-wait", required_argument, nullptr, kRetryWait},
      {"keep-partial", no_argument, nullptr, kKeepPartial},
      {"min-rate", required_argument, nullptr, kMinRate},
      {"feed-deadline", required_argument, nullptr, kFeedDeadline},
      {"update-deadline", required_argument, nullptr, kUpdateDeadline},
      {"state-dir", required_argument, nullptr, kStateDir},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, kHelpOpt},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  long n;
  // The leading "+" stops parsing at the first word that is not an option instead of moving such
  // words to the end; the optind test after the loop then reports that word.
  while ((c = getopt_long(own_argc, own.data(), "+qh", long_options, nullptr)) != -1) {
    switch (c) {
      case kFeed:
        o.feed_url = optarg;
        break;
      case kKey:
        o.key_path = optarg;
        break;
      case kApp:
        o.app = optarg;
        break;
      case kInstalled:
        o.installed = optarg;
        break;
      case kUpdateDir:
        o.update_dir = optarg;
        break;
      case kApply:
        o.apply = true;
        o.apply_dir = optarg;
        break;
      case kWaitPid:
        if (!ParseInt(optarg, 0, 0x7fffffff, &n))
          return Usage(std::string("--wait-pid wants a process id, not \"") + optarg + "\"");
        // The number serves only as a check; the text itself is kept, because it is passed on as
        // an argument and an empty string stands for "no process".
        o.wait_pid = optarg;
        break;
      case kUpdater:
        o.updater = optarg;
        break;
      case kProgressFd:
        // F_GETFD fails on a descriptor that is not open, so a wrong number is reported here and
        // not at the first progress line.
        if (!ParseInt(optarg, 0, 1 << 20, &n) || fcntl(int(n), F_GETFD) < 0)
          return Usage(std::string("--progress-fd wants an open descriptor, not \"") + optarg +
                       "\"");
        o.progress_fd = int(n);
        break;
      case kTimeout:
        // Zero is refused: with a window of no length the stall watch would end a transfer at the
        // first progress call that brought no new bytes.
        if (!ParseInt(optarg, 1, 3600, &n))
          return Usage(std::string("--timeout wants seconds from 1 to 3600, not \"") + optarg +
                       "\"");
        o.net.timeout_seconds = int(n);
        break;
      case kRetries:
        // 0 is allowed and means a single attempt, as the count covers only the attempts after the
        // first failure.
        if (!ParseInt(optarg, 0, 100, &n))
          return Usage(std::string("--retries wants a number from 0 to 100, not \"") + optarg +
                       "\"");
        o.net.retries = int(n);
        break;
      case kRetryWait: {
        char* end = nullptr;
        double w = strtod(optarg, &end);
        // The range test is written as a negated "inside" test so that "nan", which strtod accepts
        // and which fails every comparison, is refused as well.
        if (*optarg == '\0' || *end != '\0' || !(w >= 0 && w <= 60))
          return Usage(std::string("--retry-wait wants seconds from 0 to 60, not \"") + optarg +
                       "\"");
        o.net.retry_wait_seconds = w;
        break;
      }
      case kKeepPartial:
        o.keep_partial = true;
        break;
      case kMinRate:
        // With 0 the rate no longer matters, but a window that brings no byte at all still counts
        // as a stall.
        if (!ParseInt(optarg, 0, 1L << 30, &n))
          return Usage(std::string("--min-rate wants bytes a second, not \"") + optarg + "\"");
        o.net.min_rate = n;
        break;
      case kFeedDeadline:
      case kUpdateDeadline: {
        char* end = nullptr;
        double w = strtod(optarg, &end);
        // Both deadlines share this check, and c tells which one is meant. The upper bound is 30
        // days, 30 * 86400 = 2592000 seconds; 0 passes and switches the limit off.
        if (*optarg == '\0' || *end != '\0' || !(w >= 0 && w <= 30 * 86400))
          return Usage(std::string(c == kFeedDeadline ? "--feed-deadline" : "--update-deadline") +
                       " wants seconds from 0 to 2592000, not \"" + optarg + "\"");
        (c == kFeedDeadline ? o.feed_deadline : o.update_deadline) = w;
        break;
      }
      case kStateDir:
        o.state_dir = optarg;
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'h':
      case kHelpOpt:
        printf("%s%s", kUsage, kHelp);
        return 0;
      default:
        fprintf(stderr, "%s", kUsage);
        return vfetch::kFetchError;
    }
  }
  if (optind < own_argc) return Usage(std::string("unexpected argument \"") + own[optind] + "\"");
  // Names the first required option that is absent, in the order of the usage text. An option
  // given an empty value counts as absent too.
  const char* missing = o.feed_url.empty()     ? "--feed"
                        : o.key_path.empty()   ? "--key"
                        : o.app.empty()        ? "--app"
                        : o.installed.empty()  ? "--installed"
                        : o.update_dir.empty() ? "--update-dir"
                                               : nullptr;
  if (missing) return Usage(std::string(missing) + " is required");
  // Both only shape the updater's command line, so without --apply they would be dropped silently;
  // refusing them shows the mistake.
  if (!o.apply && (!o.wait_pid.empty() || !o.restart.empty()))
    return Usage("--wait-pid and --restart go with --apply");
  if (!signature::ValidAppId(o.app))
    return Usage("--app: \"" + o.app + "\" is not an application id (letters, digits, . _ -)");
  if (!signature::ValidVersion(o.installed))
    return Usage("--installed: \"" + o.installed + "\" is not a version (digits and dots)");

  // A progress reader that goes away must not end the run; the updater gets
  // the default back below.
  signal(SIGPIPE, SIG_IGN);
  vfetch::FetchOutcome outcome;
  vfetch::FetchStatus status = vfetch::RunFetch(o, &outcome);
  // The enum values double as exit statuses. With --apply, kFetchNoneNewer also returns here, so
  // the updater is started only when an update is ready.
  if (status != vfetch::kFetchReady || !o.apply) return status;

  std::vector<std::string> cmd;
  std::string error;
  if (!vfetch::UpdaterCommand(o, &cmd, &error)) {
    fprintf(stderr, "vesk-fetch: apply: %s (the update stays ready in %s)\n", error.c_str(),
            o.update_dir.c_str());
    return vfetch::kFetchError;
  }
  // These pointers lead into the strings of cmd, so cmd must stay alive and unchanged until execv.
  std::vector<char*> args;
  for (std::string& a : cmd) args.push_back(&a[0]);
  args.push_back(nullptr);
  // An ignored signal stays ignored across execv, so without this line the updater would start
  // with SIGPIPE ignored.
  signal(SIGPIPE, SIG_DFL);
  // execv discards the memory of this process together with any output still held in stdio
  // buffers, so they are written out first.
  fflush(nullptr);
  // On success this does not return, and the exit status becomes the updater's. The lines below
  // run only when the program could not be started.
  execv(args[0], args.data());
  fprintf(stderr, "vesk-fetch: apply: cannot start %s: %s\n", args[0], strerror(errno));
  return vfetch::kFetchError;
}
