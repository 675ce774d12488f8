// OpenSignedUpdate: finds the updater's root public key(s), the release keys
// they allow, opens update.var once and verifies its minisign signatures
// through that descriptor.
#include "updater/engine/update_signature.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "updater/common/update_errors.h"
#include "updater/engine/file_ops.h"
#include "updater/engine/update_log.h"
#include "updater/format/update_format.h"
#include "updater/progress/progress_state.h"
#include "updater/signature/key_chain.h"
#include "updater/signature/minisign.h"

namespace {

const char kSignatureFile[] = "update.var.minisig";
// The key chain vesk-fetch checked the update's signatures under.
const char kKeysFile[] = "update.keys";
constexpr size_t kMaxSignatureBytes = 64 * 1024;

// "<program>.pub", like the window's "<program>.ini". The program is the file
// the kernel runs (not steered by argv[0] or the working directory); argv[0]
// only when /proc cannot tell.
bool PublicKeyPath(char* buf) {
  char exe[kMaxPath];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  const char* program = nullptr;
  if (n > 0) {
    exe[n] = '\0';
    program = exe;
  } else {
    program = ProgramPathUI();
  }
  if (!program) return false;
  int len = snprintf(buf, kMaxPath, "%s.pub", program);
  return len > 0 && len < kMaxPath;
}

// update.var as it stands in the update directory: a link there is not
// followed (ELOOP), and a FIFO does not block the open.
int OpenArchive() {
  return UpdateDir().Open(kUpdateArchiveFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

// A small file of the update directory, never through a link, never blocking
// on a FIFO, only a regular file and only up to `max` bytes. *missing when
// nothing at all stands there.
bool ReadUpdateDirFile(const char* name, size_t max, std::string* text, bool* missing,
                       std::string* error) {
  *missing = false;
  int fd = UpdateDir().Open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int saved = errno;
    *missing = saved == ENOENT;
    *error = std::string(name) + ": cannot open: " + strerror(saved);
    return false;
  }
  bool ok = signature::ReadBoundedFd(fd, max, text, error);
  close(fd);
  if (!ok) *error = std::string(name) + ": " + *error;
  return ok;
}

// The keys allowed to sign the update: the release keys of the newest keys
// document that vesk-fetch put beside update.var, walked from the root keys
// of the key file; without such a chain, the key file's keys themselves (as
// installs that predate key chains do). Exactly what vesk-fetch trusted for
// the download, so a key a newer keys document revoked is not trusted here.
bool ReleaseKeys(const signature::KeySet& root, signature::KeySet* release, std::string* how) {
  std::string text, error;
  bool missing = false;
  if (!ReadUpdateDirFile(kKeysFile, signature::kMaxKeyChainBytes, &text, &missing, &error)) {
    if (!missing) {
      write_log("OpenSignedUpdate: the key chain cannot be read: %s\n", error.c_str());
      return false;
    }
    *release = root;
    *how = "the key file's own keys";
    return true;
  }
  std::vector<signature::KeyChainLink> links;
  signature::KeysDocument last;
  if (!signature::ParseKeyChain(text, &links, &error) ||
      !signature::WalkKeyChain(root, links, &last, &error)) {
    write_log("OpenSignedUpdate: %s refused: %s\n", kKeysFile, error.c_str());
    return false;
  }
  *release = last.release;
  *how = "the release keys of keys document " + std::to_string(last.serial);
  return true;
}

}  // namespace

int OpenSignedUpdate(int* fd) {
  *fd = -1;
  char var_path[kMaxPath], key_path[kMaxPath];
  int a = snprintf(var_path, sizeof(var_path), "%s/update.var", update_dir);
  if (a < 0 || a >= kMaxPath) return UPD_ERR_READ;
  if (!PublicKeyPath(key_path)) {
    // Whether updates must be signed cannot be told: refuse rather than guess.
    write_log("OpenSignedUpdate: cannot find the updater program's path\n");
    return UPD_ERR_SIGNATURE;
  }

  // Anything at the key's name (a dangling link, a FIFO, a folder) means
  // updates must be signed: only nothing at all there means unsigned.
  struct stat st;
  if (lstat(key_path, &st) != 0) {
    if (errno != ENOENT) {
      write_log("OpenSignedUpdate: cannot read the public key %s, err: %d\n", key_path, errno);
      return UPD_ERR_SIGNATURE;
    }
    write_log("OpenSignedUpdate: no public key %s: the update's signature is not checked\n",
              key_path);
    *fd = OpenArchive();
    // A missing archive is reported by the caller; anything else here.
    if (*fd < 0 && errno != ENOENT)
      write_log("OpenSignedUpdate: cannot open %s, err: %d\n", var_path, errno);
    return UPD_OK;
  }

  signature::KeySet root, release;
  std::string error, how, text;
  if (!signature::ReadPublicKeysFile(key_path, &root.keys, &error)) {
    write_log("OpenSignedUpdate: unusable public key: %s\n", error.c_str());
    return UPD_ERR_SIGNATURE;
  }
  if (!ReleaseKeys(root, &release, &how)) return UPD_ERR_SIGNATURE;
  int var_fd = OpenArchive();
  if (var_fd < 0) {
    write_log("OpenSignedUpdate: cannot open %s, err: %d\n", var_path, errno);
    return UPD_ERR_READ;
  }
  std::vector<signature::Signature> sigs;
  bool missing = false;
  if (!ReadUpdateDirFile(kSignatureFile, kMaxSignatureBytes, &text, &missing, &error) ||
      !signature::ParseSignatures(text, &sigs, &error)) {
    write_log("OpenSignedUpdate: the update must be signed (public key %s): %s\n", key_path,
              error.c_str());
    close(var_fd);
    return UPD_ERR_SIGNATURE;
  }
  uint64_t size = 0;
  std::string comment;
  if (!signature::VerifyThresholdFd(release, sigs, var_fd, &comment, &error, &size)) {
    write_log("OpenSignedUpdate: %s refused: %s\n", var_path, error.c_str());
    close(var_fd);
    return UPD_ERR_SIGNATURE;
  }
  write_log("OpenSignedUpdate: %s (%llu bytes) verified with key %s (%s); trusted comment: %s\n",
            var_path, static_cast<unsigned long long>(size),
            signature::KeyIdList(release.keys).c_str(), how.c_str(), comment.c_str());
  *fd = var_fd;
  return UPD_OK;
}
